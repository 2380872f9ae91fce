#include "platform/secure_zero.hpp"

#include <windows.h>

namespace platform {

void secure_zero(void *data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    // Written with volatile stores, which the compiler keeps.
    ::SecureZeroMemory(data, size);
}

}  // namespace platform
