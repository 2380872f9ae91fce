// A program with one deliberate fault per CANARY_FAULT, built with the same
// sanitizer flags as the helper: the sanitizer build's tests run it to show
// that, in the environment the suite runs in, each kind of fault ends the
// process with a report on stderr and a non-zero status, the two things the
// process tests of the helper look at.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <vector>

namespace {

// Keeps the compiler from proving the faults away.
template <class T>
T opaque(T value) {
    __asm__ __volatile__("" : "+r"(value));
    return value;
}

// Read again after its block is freed; volatile, so that the compiler
// neither warns about nor removes the read.
char *volatile stale = nullptr;

}  // namespace

int main() {
    const char *fault = std::getenv("CANARY_FAULT");
    if (fault == nullptr) return 2;
    if (std::strcmp(fault, "heap-overflow") == 0) {
        volatile char *block = static_cast<char *>(std::malloc(opaque<std::size_t>(16)));
        block[opaque(16)] = 'x';
        std::free(const_cast<char *>(block));
    } else if (std::strcmp(fault, "use-after-free") == 0) {
        stale = static_cast<char *>(std::malloc(opaque<std::size_t>(16)));
        std::free(stale);
        std::printf("%d\n", stale[0]);
    } else if (std::strcmp(fault, "leak") == 0) {
        void *block = std::malloc(opaque<std::size_t>(64));
        opaque(block);
        block = nullptr;
    } else if (std::strcmp(fault, "spare-capacity") == 0) {
        // A write past size() into a vector's reserved room: only libc++
        // marks that room, and only where container-overflow is on.
        std::vector<unsigned char> bytes;
        bytes.reserve(opaque<std::size_t>(16));
        bytes.push_back(1);
        unsigned char *volatile room = bytes.data();
        room[opaque(8)] = 'x';
    } else if (std::strcmp(fault, "signed-overflow") == 0) {
        std::printf("%d\n", opaque(INT_MAX) + 1);
    } else if (std::strcmp(fault, "none") != 0) {
        return 2;
    }
    std::fputs("{}\n", stdout);
    return 0;
}
