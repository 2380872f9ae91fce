#include "platform/secret_pages.hpp"

#include <windows.h>

namespace platform {

void *allocate_secret_pages(std::size_t size) noexcept {
    // Committed pages of their own, zeroed by the system.
    void *data = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (data == nullptr) return nullptr;
    // Beyond the working-set minimum the lock is refused; the pages serve
    // all the same.
    (void)::VirtualLock(data, size);
    return data;
}

void release_secret_pages(void *data, std::size_t size) noexcept {
    if (data == nullptr) return;
    (void)::VirtualUnlock(data, size);
    (void)::VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace platform
