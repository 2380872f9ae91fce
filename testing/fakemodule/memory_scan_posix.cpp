#include "memory_scan.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace fake {
namespace {

constexpr unsigned char kMask = 0x5A;
// Far longer than the helper takes to answer; a child left waiting ends
// by itself.
constexpr int kWaitForParentSeconds = 60;

// The child's working storage, taken up front: after fork() only
// async-signal-safe calls are sure to work (another thread may have held
// the allocator's lock), so the child allocates nothing.
struct ScanStorage {
    char maps[1 << 20];
    unsigned char chunk[1 << 16];
    char line[256];
};
ScanStorage storage;

bool write_all(int fd, const char *text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_text(int fd, const char *text) {
    std::size_t size = 0;
    while (text[size] != '\0') ++size;
    write_all(fd, text, size);
}

// Where the bytes at `bytes` (of `size`) hold the unmasked `masked`, or
// `size` when they do not; compared byte by byte in masked form.
std::size_t find_masked(const unsigned char *bytes, std::size_t size, const std::string &masked) {
    const std::size_t length = masked.size();
    for (std::size_t i = 0; i + length <= size; ++i) {
        std::size_t k = 0;
        while (k < length && static_cast<unsigned char>(bytes[i + k] ^ kMask) == static_cast<unsigned char>(masked[k]))
            ++k;
        if (k == length) return i;
    }
    return size;
}

// Reads all of `path` into storage.maps; the bytes read.
std::size_t read_maps(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t size = 0;
    while (size + 1 < sizeof storage.maps) {
        const ssize_t n = ::read(fd, storage.maps + size, sizeof storage.maps - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    storage.maps[size] = '\0';
    return size;
}

std::uintptr_t parse_hex(const char *&at) {
    std::uintptr_t value = 0;
    for (;; ++at) {
        const char c = *at;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return value;
        value = value * 16 + static_cast<std::uintptr_t>(digit);
    }
}

struct Totals {
    unsigned long mappings = 0;
    unsigned long long bytes = 0;
    unsigned long hits = 0;
};

// Scans [start, end) through /proc/self/mem in chunks that overlap by the
// needle's length, so that no place across a chunk's edge is missed. The
// chunk buffer itself is passed over: it holds a copy of what was read
// last, never anything of its own.
void scan_range(int mem, std::uintptr_t start, std::uintptr_t end, const char *name, const std::string &masked,
                int report, Totals &totals) {
    const auto own_start = reinterpret_cast<std::uintptr_t>(storage.chunk);
    const auto own_end = own_start + sizeof storage.chunk;
    const std::size_t overlap = masked.size() - 1;
    for (std::uintptr_t at = start; at < end;) {
        if (at >= own_start && at < own_end) {
            at = own_end;
            continue;
        }
        std::size_t want = sizeof storage.chunk;
        if (end - at < want) want = end - at;
        if (at < own_start && own_start - at < want) want = own_start - at;
        const ssize_t n = ::pread(mem, storage.chunk, want, static_cast<off_t>(at));
        if (n <= 0) return;  // [vvar] and the like cannot be read
        const auto got = static_cast<std::size_t>(n);
        totals.bytes += got;
        const std::size_t found = find_masked(storage.chunk, got, masked);
        if (found < got) {
            ++totals.hits;
            std::snprintf(storage.line, sizeof storage.line, "hit 0x%lx in %s\n",
                          static_cast<unsigned long>(at + found), name[0] != '\0' ? name : "[anonymous]");
            write_text(report, storage.line);
            at += found + 1;
            continue;
        }
        if (got <= overlap) return;
        at += got - overlap;
    }
}

void scan_own_memory(const std::string &masked, int report) {
    Totals totals;
    const std::size_t size = read_maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (size == 0 || mem < 0) {
        write_text(report, "cannot read /proc/self/maps and /proc/self/mem: nothing scanned\n");
        return;
    }
    // Each line: "start-end perms offset device inode [name]".
    for (char *line = storage.maps; *line != '\0';) {
        char *next = line;
        while (*next != '\0' && *next != '\n') ++next;
        if (*next == '\n') *next++ = '\0';
        const char *at = line;
        const std::uintptr_t start = parse_hex(at);
        ++at;  // '-'
        const std::uintptr_t end = parse_hex(at);
        ++at;  // ' '
        const bool readable = *at == 'r';
        const char *name = at;
        for (int field = 0; field < 4 && *name != '\0'; ++field) {
            while (*name != '\0' && *name != ' ') ++name;
            while (*name == ' ') ++name;
        }
        if (readable && end > start) {
            ++totals.mappings;
            scan_range(mem, start, end, name, masked, report, totals);
        }
        line = next;
    }
    ::close(mem);
    std::snprintf(storage.line, sizeof storage.line, "scanned %lu mappings, %llu bytes\n", totals.mappings,
                  totals.bytes);
    write_text(report, storage.line);
    write_text(report, totals.hits == 0 ? "no PIN found\n" : "PIN found\n");
}

[[noreturn]] void scan_after_parent_ends(pid_t parent, const std::string &masked, const char *report,
                                         const char *pid_file, const char *partial) {
    // Holding none of the inherited descriptors: the host sees the end of
    // the helper's output when the helper ends.
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < (open_max > 0 && open_max < 65536 ? open_max : 65536); ++fd) ::close(fd);

    const int pid_out = ::open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (pid_out >= 0) {
        std::snprintf(storage.line, sizeof storage.line, "%ld\n", static_cast<long>(::getpid()));
        write_text(pid_out, storage.line);
        ::close(pid_out);
    }
    const std::time_t give_up = std::time(nullptr) + kWaitForParentSeconds;
    while (::getppid() == parent && std::time(nullptr) < give_up) {
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    const int out = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) ::_exit(0);
    if (::getppid() == parent) write_text(out, "the process did not end: ");
    scan_own_memory(masked, out);
    ::close(out);
    // The finished report appears at once, never half written.
    ::rename(partial, report);
    ::_exit(0);
}

}  // namespace

void start_memory_scan(const std::string &masked, const std::string &report) {
    // Everything the child needs is made before the fork.
    const std::string pid_file = report + ".pid";
    const std::string partial = report + ".partial";
    const pid_t parent = ::getpid();
    if (::fork() == 0) scan_after_parent_ends(parent, masked, report.c_str(), pid_file.c_str(), partial.c_str());
}

}  // namespace fake
