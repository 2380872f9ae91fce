#include "protocol/line_channel.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using protocol::InputReader;
using protocol::kPinLineLimit;
using protocol::kRequestLineLimit;
using protocol::WriteOutcome;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0) << "write to the test pipe failed";
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t bytes_waiting(int fd) {
    int count = 0;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &count), 0);
    return static_cast<std::size_t>(count);
}

// A pipe whose writing end is fed from a thread, so that inputs larger than
// the pipe's capacity can be offered to a reader on the other end. Each case
// of a table gets a fresh one.
class FedPipe {
public:
    FedPipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe() failed");
        read_end_ = fds[0];
        write_end_ = fds[1];
    }
    ~FedPipe() {
        finish_feeding();
        close_write_end();
        if (read_end_ >= 0) ::close(read_end_);
    }
    FedPipe(const FedPipe &) = delete;
    FedPipe &operator=(const FedPipe &) = delete;

    // Writes `bytes` from a thread, then closes the writing end when asked.
    void feed(std::string bytes, bool then_close = true) {
        feeder_ = std::thread([this, bytes = std::move(bytes), then_close] {
            write_all(write_end_, bytes);
            if (then_close) close_write_end();
        });
    }
    void finish_feeding() {
        if (feeder_.joinable()) feeder_.join();
    }
    void close_write_end() {
        if (write_end_ >= 0) ::close(write_end_);
        write_end_ = -1;
    }

    std::optional<std::string> read_one(std::size_t limit) {
        InputReader reader(read_end_);
        return text_of(reader.read_line(limit));
    }
    static std::optional<std::string> text_of(const std::optional<common::SecretBuffer> &line) {
        if (!line) return std::nullopt;
        return std::string(line->view());
    }
    int read_end() const { return read_end_; }

protected:
    int read_end_ = -1;
    int write_end_ = -1;
    std::thread feeder_;
};

class InputPipe : public ::testing::Test, protected FedPipe {};

struct LineCase {
    std::string input;
    std::optional<std::string> line;
};

TEST_F(InputPipe, StripsTheLineEndAndRejectsUnterminatedInput) {
    const LineCase cases[] = {
        {"abc\n", "abc"},
        {"abc\r\n", "abc"},
        {"abc\r\r\n", "abc"},
        {"a\rb\n", "a\rb"},
        {"\n", ""},
        {"\r\n", ""},
        {" \tabc \t\n", " \tabc \t"},
        {"\r", std::nullopt},
        {"abc", std::nullopt},
        {"abc\r", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        FedPipe pipe;
        pipe.feed(c.input);
        EXPECT_EQ(pipe.read_one(kRequestLineLimit), c.line);
    }
}

TEST_F(InputPipe, AcceptsOnlyStrictUtf8) {
    const LineCase cases[] = {
        {"\xC3\xA9\n", "\xC3\xA9"},                  // U+00E9
        {"\xE2\x82\xAC\n", "\xE2\x82\xAC"},          // U+20AC
        {"\xED\x9F\xBF\n", "\xED\x9F\xBF"},          // U+D7FF, last before the surrogates
        {"\xEE\x80\x80\n", "\xEE\x80\x80"},          // U+E000, first after them
        {"\xF0\x9F\x98\x80\n", "\xF0\x9F\x98\x80"},  // U+1F600
        {"\xF4\x8F\xBF\xBF\n", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\x7F\n", "\x7F"},
        {"a\x80z\n", std::nullopt},              // lone continuation byte
        {"\xC3\n", std::nullopt},                // sequence cut short by the line feed
        {"\xC3\xA9\xA9\n", std::nullopt},        // one continuation too many
        {"\xC0\xAF\n", std::nullopt},            // overlong "/"
        {"\xC1\xBF\n", std::nullopt},            // overlong
        {"\xE0\x80\xAF\n", std::nullopt},        // overlong
        {"\xF0\x80\x80\xAF\n", std::nullopt},    // overlong
        {"\xED\xA0\x80\n", std::nullopt},        // U+D800, a surrogate
        {"\xED\xBF\xBF\n", std::nullopt},        // U+DFFF
        {"\xF4\x90\x80\x80\n", std::nullopt},    // U+110000
        {"\xF5\x80\x80\x80\n", std::nullopt},
        {"\xFE\n", std::nullopt},
        {"\xFF\n", std::nullopt},
        {"\xE2\x82\n", std::nullopt},
        {"\xF0\x9F\x98\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        FedPipe pipe;
        pipe.feed(c.input);
        EXPECT_EQ(pipe.read_one(kRequestLineLimit), c.line);
    }
}

struct LimitCase {
    std::size_t limit;
    std::size_t content;  // bytes before the line feed
    bool line_feed;
    bool accepted;
};

TEST_F(InputPipe, HonoursTheLineLimits) {
    const LimitCase cases[] = {
        {kRequestLineLimit, 65535, true, true},
        {kRequestLineLimit, 65536, true, false},
        {kRequestLineLimit, 65535, false, false},
        {kRequestLineLimit, 65536, false, false},
        {kPinLineLimit, 1023, true, true},
        {kPinLineLimit, 1024, true, false},
        {kPinLineLimit, 1024, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.content << " bytes"
                                        << (c.line_feed ? " and LF" : ""));
        FedPipe pipe;
        const std::string content(c.content, 'p');
        pipe.feed(content + (c.line_feed ? "\n" : ""));
        const auto line = pipe.read_one(c.limit);
        if (c.accepted) {
            EXPECT_EQ(line, content);
        } else {
            EXPECT_EQ(line, std::nullopt);
        }
    }
}

TEST_F(InputPipe, NeverReadsPastTheLimitOfTheCurrentLine) {
    for (const std::size_t limit : {kRequestLineLimit, kPinLineLimit}) {
        SCOPED_TRACE(limit);
        FedPipe pipe;
        pipe.feed(std::string(limit + 100, 'x'), /*then_close=*/false);
        InputReader reader(pipe.read_end());
        EXPECT_EQ(reader.read_line(limit), std::nullopt);
        pipe.finish_feeding();
        EXPECT_EQ(bytes_waiting(pipe.read_end()), 100u);
    }
}

TEST_F(InputPipe, PinLineArrivingWithTheRequestLineIsKept) {
    feed("{\"op\":\"sign\"}\r\n1234\n");
    InputReader reader(read_end_);
    EXPECT_EQ(text_of(reader.read_line(kRequestLineLimit)), "{\"op\":\"sign\"}");
    EXPECT_EQ(text_of(reader.read_line(kPinLineLimit)), "1234");
    EXPECT_EQ(text_of(reader.read_line(kPinLineLimit)), std::nullopt);
}

TEST_F(InputPipe, PinLineLimitCountsOnlyItsOwnBytes) {
    // The request line takes most of one read; the PIN line after it, 1 023
    // bytes and a line feed, still fits its own limit.
    const std::string request(60000, 'r');
    const std::string pin(1023, '7');
    feed(request + "\n" + pin + "\n");
    InputReader reader(read_end_);
    EXPECT_EQ(text_of(reader.read_line(kRequestLineLimit)), request);
    EXPECT_EQ(text_of(reader.read_line(kPinLineLimit)), pin);
}

TEST_F(InputPipe, LineSplitOverSeveralReadsIsJoined) {
    write_all(write_end_, "{\"op\":");
    std::optional<std::string> line;
    std::thread reader_thread([&] { line = read_one(kRequestLineLimit); });
    // Let the reader take the first piece before the rest arrives, so the
    // line really spans two reads.
    while (bytes_waiting(read_end_) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    write_all(write_end_, "\"tokens\"");
    write_all(write_end_, "}\n");
    reader_thread.join();
    EXPECT_EQ(line, "{\"op\":\"tokens\"}");
}

TEST_F(InputPipe, RejectedLineIsConsumed) {
    feed("\xFF\nnext\n");
    InputReader reader(read_end_);
    EXPECT_EQ(text_of(reader.read_line(kRequestLineLimit)), std::nullopt);
    EXPECT_EQ(text_of(reader.read_line(kPinLineLimit)), "next");
}

TEST(InputReader, DescriptorNotOpenReadsAsEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    InputReader reader(fds[0]);
    EXPECT_EQ(reader.read_line(kRequestLineLimit), std::nullopt);
}

// A non-blocking descriptor that poll() reports in error (POLLERR) or not
// pollable (POLLNVAL, as macOS says of devices it cannot poll) while read()
// keeps answering "try again": the input ends there, as at its end, instead
// of the reader spinning between the two. On Linux a connected UDP socket
// with IP_RECVERR whose datagram was refused is one: once the refusal has
// been read, its error queue keeps POLLERR up and read() gives EAGAIN.
TEST(InputReader, DescriptorPolledInErrorReadsAsEndOfInput) {
#ifndef __linux__
    GTEST_SKIP() << "the descriptor this test builds (IP_RECVERR) is Linux's";
#else
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    // A free loopback port: bound, then let go, so nothing listens there.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ::close(probe);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    char byte;
    ASSERT_EQ(::read(fd, &byte, 1), -1);
    ASSERT_EQ(errno, ECONNREFUSED);
    ASSERT_EQ(::read(fd, &byte, 1), -1);
    ASSERT_EQ(errno, EAGAIN);
    entry.revents = 0;
    ASSERT_EQ(::poll(&entry, 1, 0), 1);
    ASSERT_TRUE(entry.revents & POLLERR);

    // A reader that spins would never answer: it is given a thread of its
    // own, which closing the descriptor ends if it still runs.
    auto line = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = line->get_future();
    std::thread([fd, line] {
        InputReader reader(fd);
        line->set_value(reader.read_line(kRequestLineLimit).has_value());
    }).detach();
    const bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(fd);
    ASSERT_TRUE(in_time) << "the reader did not return";
    EXPECT_FALSE(answered.get());
#endif
}

// The reading end of a pipe, drained by a thread into a string.
class OutputPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        read_end_ = fds[0];
        write_end_ = fds[1];
    }
    void TearDown() override {
        if (drainer_.joinable()) drainer_.join();
        if (read_end_ >= 0) ::close(read_end_);
        if (write_end_ >= 0) ::close(write_end_);
    }
    void start_draining() {
        drainer_ = std::thread([this] {
            char chunk[8192];
            ssize_t n;
            while ((n = ::read(read_end_, chunk, sizeof chunk)) > 0) received_.append(chunk, static_cast<std::size_t>(n));
        });
    }
    std::string finish_draining() {
        ::close(write_end_);
        write_end_ = -1;
        drainer_.join();
        return received_;
    }

    int read_end_ = -1;
    int write_end_ = -1;
    std::thread drainer_;
    std::string received_;
};

TEST_F(OutputPipe, WritesTheTextAndOneLineFeed) {
    start_draining();
    EXPECT_EQ(protocol::write_line("{\"tokens\":[]}", write_end_), WriteOutcome::written);
    EXPECT_EQ(finish_draining(), "{\"tokens\":[]}\n");
}

TEST_F(OutputPipe, LargeTextSurvivesPartialWrites) {
    // Far beyond a pipe's capacity, so the system takes it in pieces.
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += std::to_string(i) + ",";
    start_draining();
    EXPECT_EQ(protocol::write_line(text, write_end_), WriteOutcome::written);
    EXPECT_EQ(finish_draining(), text + "\n");
}

TEST_F(OutputPipe, ClosedReadingEndIsAFailure) {
    ::close(read_end_);
    read_end_ = -1;
    EXPECT_EQ(protocol::write_line("{}", write_end_), WriteOutcome::failed);
}

TEST(WriteLine, DescriptorNotOpenIsAFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(protocol::write_line("{}", fds[1]), WriteOutcome::failed);
}

}  // namespace
