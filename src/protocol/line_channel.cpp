#include "protocol/line_channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "common/utf8.hpp"

namespace protocol {
namespace {

// Large enough for a whole request line in one read.
constexpr std::size_t kInputBufferSize = 65536;

// A single write may ask for no more than this, whatever the platform's
// ssize_t allows.
constexpr std::size_t kLargestWrite = INT_MAX;

// Waits until `fd` is ready for `events`; false when waiting itself fails.
// Used only when the host hands us a non-blocking descriptor.
bool wait_until_ready(int fd, short events) noexcept {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

// Removes the line feed and every carriage return directly before it.
void strip_line_end(common::SecretBuffer &line) noexcept {
    std::size_t size = line.size();
    while (size > 0 && (line.data()[size - 1] == '\n' || line.data()[size - 1] == '\r')) --size;
    line.truncate(size);
}

}  // namespace

InputReader::InputReader(int fd) : fd_(fd), buffer_(kInputBufferSize) {}

std::string_view InputReader::buffered() const noexcept {
    return {reinterpret_cast<const char *>(buffer_.data()) + start_, end_ - start_};
}

void InputReader::consume(std::size_t count) noexcept {
    common::secure_wipe(buffer_.data() + start_, count);
    start_ += count;
    if (start_ == end_) start_ = end_ = 0;
}

bool InputReader::refill(std::size_t most) {
    // Only called with the buffer empty, so a read may use all of it.
    if (ended_) return false;
    const std::size_t ask = std::min(most, buffer_.capacity());
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), ask);
        if (n > 0) {
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(fd_, POLLIN)) continue;
        // End of input, a descriptor that is not open, or any other error:
        // no more bytes will come.
        ended_ = true;
        return false;
    }
}

std::optional<common::SecretBuffer> InputReader::read_line(std::size_t limit) {
    common::SecretBuffer line(limit);
    bool have_line_feed = false;
    while (!have_line_feed && line.size() < limit) {
        if (buffered().empty() && !refill(limit - line.size())) break;
        std::string_view available = buffered();
        available = available.substr(0, limit - line.size());
        const std::size_t line_feed = available.find('\n');
        if (line_feed != std::string_view::npos) {
            available = available.substr(0, line_feed + 1);
            have_line_feed = true;
        }
        line.append(available.data(), available.size());
        consume(available.size());
    }
    // A rejected line is wiped by its destructor on the way out.
    if (!have_line_feed || !common::is_valid_utf8(line.view())) return std::nullopt;
    strip_line_end(line);
    return line;
}

WriteOutcome write_line(std::string text, int fd) noexcept {
    try {
        text.push_back('\n');
    } catch (...) {
        return WriteOutcome::failed;
    }
    return write_bytes(fd, text.data(), text.size());
}

WriteOutcome write_bytes(int fd, const char *bytes, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t ask = std::min(size - done, kLargestWrite);
        const ssize_t n = ::write(fd, bytes + done, ask);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(fd, POLLOUT)) continue;
        return WriteOutcome::failed;
    }
    // The bytes went straight to the descriptor: no stream buffer is left
    // to flush.
    return WriteOutcome::written;
}

}  // namespace protocol
