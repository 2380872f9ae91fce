#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace common {

std::string base64_encode(const unsigned char *data, std::size_t size);
std::string base64_encode(const Bytes &bytes);

// Accepts only the canonical padded form, the one base64_encode writes:
// anything else (line breaks, blanks, URL-safe symbols, missing or surplus
// padding, non-zero unused bits) gives nullopt. The empty text is zero bytes.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace common
