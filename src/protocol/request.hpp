#pragma once
// The request the host sends: which operation, and its fields.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tokens/mechanism.hpp"

namespace protocol {

struct TokensRequest {
    std::string module;

    friend bool operator==(const TokensRequest &, const TokensRequest &) = default;
};

struct SignRequest {
    std::string module;
    std::string serial;
    std::string label;
    std::string cert;  // SHA-256 fingerprint, lowercase hex
    tokens::Mechanism mechanism = tokens::Mechanism::rsa;
    std::string data;  // Base64
    bool pin = false;  // whether a PIN line follows

    friend bool operator==(const SignRequest &, const SignRequest &) = default;
};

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
