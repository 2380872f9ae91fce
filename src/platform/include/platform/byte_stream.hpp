#pragma once
// Reading and writing the standard descriptors as bytes, without any
// translation of line ends or code pages. Descriptors are the C runtime's
// numbers on every system (0, 1, 2 and those dup'ed from them).

#include <cstddef>

namespace platform {

// Reads at most `size` bytes into `into`; the count read, or 0 at end of
// input or on an error that ends the input. An interrupted read is retried,
// and a non-blocking descriptor is waited on.
std::size_t read_some(int fd, void *into, std::size_t size) noexcept;

// Writes at most `size` bytes from `bytes`; the count written (at least 1),
// or 0 when the write failed (a reader that has gone away, for one). An
// interrupted write is retried, and a non-blocking descriptor is waited on.
// Async-signal-safe: the crash handlers write through it.
std::size_t write_some(int fd, const void *bytes, std::size_t size) noexcept;

}  // namespace platform
