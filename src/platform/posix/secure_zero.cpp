#include "platform/secure_zero.hpp"

#include <cstring>

namespace platform {

void secure_zero(void *data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, 0, size);
    // The empty asm takes the pointer and clobbers memory, so the compiler
    // must assume the zeros are read and cannot remove the memset.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace platform
