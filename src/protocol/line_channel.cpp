#include "protocol/line_channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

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

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Removes the line feed and every carriage return directly before it.
void strip_line_end(tokens::SecretBuffer &line) noexcept {
    std::size_t size = line.size();
    while (size > 0 && (line.data()[size - 1] == '\n' || line.data()[size - 1] == '\r')) --size;
    line.truncate(size);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        // The allowed range of the second byte excludes overlong forms
        // (after E0, F0), surrogates (after ED) and code points above
        // U+10FFFF (after F4).
        unsigned char second_low = 0x80, second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < second_low || p[1] > second_high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (!is_continuation(p[i])) return false;
        p += length;
    }
    return true;
}

InputReader::InputReader(int fd) : fd_(fd), buffer_(kInputBufferSize) {}

std::string_view InputReader::buffered() const noexcept {
    return {reinterpret_cast<const char *>(buffer_.data()) + start_, end_ - start_};
}

void InputReader::consume(std::size_t count) noexcept {
    tokens::secure_wipe(buffer_.data() + start_, count);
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

std::optional<tokens::SecretBuffer> InputReader::read_line(std::size_t limit) {
    tokens::SecretBuffer line(limit);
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
    if (!have_line_feed || !is_valid_utf8(line.view())) return std::nullopt;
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
