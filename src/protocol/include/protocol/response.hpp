#pragma once
// The one response a run answers with, and its exact byte form.

#include <string>
#include <variant>
#include <vector>

#include "tokens/failure.hpp"
#include "tokens/token_entry.hpp"

namespace protocol {

struct TokenList {
    std::vector<tokens::TokenEntry> tokens;

    friend bool operator==(const TokenList &, const TokenList &) = default;
};

struct Signature {
    std::string base64;

    friend bool operator==(const Signature &, const Signature &) = default;
};

struct HelperVersion {
    std::string version;

    friend bool operator==(const HelperVersion &, const HelperVersion &) = default;
};

using Response = std::variant<TokenList, Signature, HelperVersion, tokens::Failure>;

// Compact JSON with a fixed key order and a fixed escaping rule, so the same
// response always gives the same bytes. No line end.
std::string encode_response(const Response &response);

}  // namespace protocol
