#pragma once
// The request the host sends: which operation, and its fields.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tokens/sign_request.hpp"

namespace protocol {

struct TokensRequest {
    std::string module;

    friend bool operator==(const TokensRequest &, const TokensRequest &) = default;
};

// Parsed straight into the fields the sign flow takes.
using tokens::SignRequest;

// Asks which helper this is; it carries no field.
struct VersionRequest {
    friend bool operator==(const VersionRequest &, const VersionRequest &) = default;
};

using Request = std::variant<TokensRequest, SignRequest, VersionRequest>;

// The request a line holds, or nullopt when the line is not one (bad JSON,
// wrong shape, missing, repeated or mistyped fields, trailing characters).
// The request owns copies of its texts, so the line can be wiped afterwards.
std::optional<Request> parse_request(std::string_view line) noexcept;

}  // namespace protocol
