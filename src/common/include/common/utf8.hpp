#pragma once
// UTF-8 as the standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The code points of `bytes`, each maximal ill-formed subsequence (the
// longest start of a well-formed sequence, or else a single byte) given as
// one U+FFFD.
std::vector<char32_t> decode_utf8(const unsigned char *bytes, std::size_t size);

// Appends the UTF-8 form of `c`, a Unicode scalar value.
void append_utf8(std::string &text, char32_t c);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// one U+FFFD and nothing trimmed.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace common
