/*
 * Checks parse_request against a shared table in which an accepted line stands beside the request
 * it should give, written as a JSON array, while a rejected line must give nullopt. Two tests
 * split the table by its accepted flag, and the first rebuilds the expected request from the array
 * to compare the two values. A third test builds its lines in code to probe the nesting limit.
 */
#include "protocol/request.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/request_lines.hpp"

namespace protocol {

std::string_view mechanism_name(tokens::Mechanism mechanism) { return tokens::mechanism_row(mechanism).name; }

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the request types; elsewhere a failed comparison would fall back to GoogleTest's own
// printing.
void PrintTo(const Request &request, std::ostream *os) {
    if (std::holds_alternative<VersionRequest>(request)) {
        *os << "Version";
        return;
    }
    if (const auto *tokens = std::get_if<TokensRequest>(&request)) {
        *os << "Tokens{" << testing::PrintToString(tokens->module) << "}";
        return;
    }
    // std::get throws for an alternative not handled above, so a new kind of request needs its own
    // branch first.
    const auto &sign = std::get<SignRequest>(request);
    *os << "Sign{" << testing::PrintToString(sign.module) << ", " << testing::PrintToString(sign.serial)
        << ", " << testing::PrintToString(sign.label) << ", " << testing::PrintToString(sign.cert) << ", "
        << mechanism_name(sign.mechanism) << ", "
        << testing::PrintToString(sign.data) << ", " << (sign.pin ? "pin" : "no pin") << "}";
}

}  // namespace protocol

namespace {

using protocol::parse_request;
using protocol::Request;
using protocol::SignRequest;
using protocol::TokensRequest;
using protocol::VersionRequest;
using tokens::Mechanism;

// A tokens request for /a with `value` under an ignored key.
std::string with_ignored(const std::string &value) {
    return R"({"op":"tokens","module":"/a","x":)" + value + "}";
}

std::optional<Mechanism> mechanism_named(const std::string &name) {
    for (const tokens::MechanismRow &row : tokens::kMechanisms)
        if (name == row.name) return row.mechanism;
    return std::nullopt;
}

// The request a case of the table writes as a JSON array.
Request request_written_as(const std::string &text) {
    // The array is ["version"], ["tokens", module] or, for any other op, [op, module, serial,
    // label, cert, mechanism, data, pin]. at() and get() throw on a missing or mistyped element,
    // so a badly written case fails the test.
    const nlohmann::json array = nlohmann::json::parse(text);
    const std::string op = array.at(0).get<std::string>();
    if (op == "tokens") return TokensRequest{array.at(1).get<std::string>()};
    if (op == "version") return VersionRequest{};
    const auto mechanism = mechanism_named(array.at(5).get<std::string>());
    if (!mechanism) throw std::invalid_argument("unknown mechanism in " + text);
    return SignRequest{array.at(1).get<std::string>(), array.at(2).get<std::string>(), array.at(3).get<std::string>(),
                       array.at(4).get<std::string>(), *mechanism,
                       array.at(6).get<std::string>(), array.at(7).get<bool>()};
}

std::string where(const test_support::RequestLineCase &c) {
    return "request-lines.txt:" + std::to_string(c.file_line) + ": " + testing::PrintToString(c.line);
}

TEST(ParseRequest, AcceptedLines) {
    int checked = 0;
    for (const auto &c : test_support::request_line_cases()) {
        if (!c.accepted) continue;
        SCOPED_TRACE(where(c));
        const auto request = parse_request(c.line);
        // Ends the test before the dereference below, leaving later lines unchecked.
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*request, request_written_as(c.request));
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no accepted line in the table";
}

TEST(ParseRequest, RejectedLines) {
    int checked = 0;
    for (const auto &c : test_support::request_line_cases()) {
        if (c.accepted) continue;
        SCOPED_TRACE(where(c));
        EXPECT_EQ(parse_request(c.line), std::nullopt);
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no rejected line in the table";
}

TEST(ParseRequest, NestingLimitHoldsForObjectsAndArraysAlike) {
    // The request value is level 1; an ignored value at level 2 may open
    // 126 levels in all, mixing objects and arrays.
    auto mixed = [](int depth) {
        // Closers are put in front, so they mirror the openers: depth 3 gives [{"k":[0]}].
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            if (i % 2 == 0) {
                open += "[";
                close = "]" + close;
            } else {
                open += R"({"k":)";
                close = "}" + close;
            }
        }
        return open + "0" + close;
    };
    // Counting the enclosing request object, 126 makes 127 levels and passes, while 127 makes 128
    // and is refused.
    EXPECT_NE(parse_request(with_ignored(mixed(126))), std::nullopt);
    EXPECT_EQ(parse_request(with_ignored(mixed(127))), std::nullopt);
    // Far deeper input is refused without exhausting anything.
    EXPECT_EQ(parse_request(with_ignored(std::string(60000, '['))), std::nullopt);
}

}  // namespace
