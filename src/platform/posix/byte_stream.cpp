#include "platform/byte_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform {
namespace {

// A single read or write may ask for no more than this, whatever the
// platform's ssize_t allows.
constexpr std::size_t kLargestTransfer = INT_MAX;

// Waits until `fd` is ready for `events`; false when waiting itself fails,
// or when poll() reports the descriptor in error or not pollable (POLLNVAL:
// macOS says so of devices it cannot poll) or hung up without the event:
// another read or write would only say "try again" once more, for ever.
// Used only when the host hands us a non-blocking descriptor.
bool wait_until_ready(int fd, short events) noexcept {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) return (entry.revents & (POLLERR | POLLNVAL)) == 0 && (entry.revents & events) != 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::size_t read_some(int fd, void *into, std::size_t size) noexcept {
    const std::size_t ask = std::min(size, kLargestTransfer);
    for (;;) {
        const ssize_t n = ::read(fd, into, ask);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(fd, POLLIN)) continue;
        // End of input, a descriptor that is not open, or any other error:
        // no more bytes will come.
        return 0;
    }
}

std::size_t write_some(int fd, const void *bytes, std::size_t size) noexcept {
    const std::size_t ask = std::min(size, kLargestTransfer);
    for (;;) {
        const ssize_t n = ::write(fd, bytes, ask);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(fd, POLLOUT)) continue;
        return 0;
    }
}

}  // namespace platform
