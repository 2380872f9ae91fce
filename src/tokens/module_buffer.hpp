#pragma once
// A zero-filled heap array for data whose size a module reports. Such sizes
// can be absurd (a module may say 2^63), so the allocation reports failure
// instead of throwing or aborting, and a large one is not touched before use.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tokens {

template <class T>
class ModuleBuffer {
public:
    // Room for `count` elements (at least one, so the buffer is never NULL),
    // or nullopt when that much memory cannot be had.
    static std::optional<ModuleBuffer> allocate(std::size_t count) {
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
