#pragma once
// Zeroing memory in a way the compiler cannot drop as a dead store.

#include <cstddef>

namespace platform {

// Overwrites `size` bytes at `data` with zeros (nothing when `size` is 0).
// Async-signal-safe.
void secure_zero(void *data, std::size_t size) noexcept;

}  // namespace platform
