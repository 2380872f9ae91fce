// Prints the request lines of the parser's own tests with the parser's
// verdict on each, so that the request schema is checked against the very
// table that the parser is tested with rather than a copy of it.
//
// The parser's test file is compiled here once more with every call of
// parse_request routed through a recorder, and its tests are run as usual:
// they still assert what they assert, and the run fails if the parser and
// its table disagree. Each line seen is then written as one line of text:
//     accepted|rejected <test name> <line in hexadecimal>
// to the file named by the first argument.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/request.hpp"

namespace {

struct Seen {
    std::string test;
    std::string line;
    bool accepted = false;
};

std::vector<Seen> &seen_lines() {
    static std::vector<Seen> lines;
    return lines;
}

std::string current_test_name() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "none";
    return std::string(info->test_suite_name()) + "." + info->name();
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

namespace protocol {

std::optional<Request> recorded_parse_request(std::string_view line) noexcept {
    auto request = parse_request(line);
    try {
        seen_lines().push_back({current_test_name(), std::string(line), request.has_value()});
    } catch (...) {
        // Out of memory while recording: the line is missing from the output,
        // and the schema check, which needs lines of both kinds, says so.
    }
    return request;
}

}  // namespace protocol

#define parse_request recorded_parse_request
#include REQUEST_TEST_SOURCE
#undef parse_request

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [gtest options] OUTPUT\n", argv[0]);
        return 2;
    }
    const int tests_failed = RUN_ALL_TESTS();
    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    for (const Seen &s : seen_lines())
        std::fprintf(out, "%s %s %s\n", s.accepted ? "accepted" : "rejected", s.test.c_str(), hex(s.line).c_str());
    const bool written = std::fclose(out) == 0;
    return tests_failed != 0 ? 1 : written ? 0 : 2;
}
