#pragma once
// A zero-filled heap array for data whose size a module reports. Such sizes
// can be absurd (a module may say 2^63), so the allocation reports failure
// instead of throwing or aborting, and a large one is not touched before use.
// Past kLargestModuleBuffer it fails without asking: a certificate or a
// signature takes kilobytes, and without the bound whether a lying length
// gets its buffer would depend on the machine (where CK_ULONG has 32 bits,
// the largest lie is 4 GiB, which a 64-bit process may well be given).

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tokens {

inline constexpr std::size_t kLargestModuleBuffer = std::size_t{64} << 20;  // 64 MiB

template <class T>
class ModuleBuffer {
public:
    // Room for `count` elements (at least one, so the buffer is never NULL),
    // or nullopt when that much memory cannot be had.
    static std::optional<ModuleBuffer> allocate(std::size_t count) {
        if (count > kLargestModuleBuffer / sizeof(T)) return std::nullopt;
        void *memory = std::calloc(count == 0 ? 1 : count, sizeof(T));
        if (memory == nullptr) return std::nullopt;
        return ModuleBuffer(static_cast<T *>(memory), count);
    }

    T *data() const { return memory_.get(); }
    std::size_t size() const { return count_; }

private:
    struct Free {
        void operator()(T *memory) const { std::free(memory); }
    };

    ModuleBuffer(T *memory, std::size_t count) : memory_(memory), count_(count) {}

    std::unique_ptr<T, Free> memory_;
    std::size_t count_;
};

}  // namespace tokens
