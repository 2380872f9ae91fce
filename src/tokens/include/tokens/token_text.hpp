#pragma once
// Reading the fixed-size fields of CK_TOKEN_INFO.

#include <cstddef>
#include <string>
#include <string_view>

namespace tokens {

// The bytes as UTF-8 text: each maximal ill-formed subsequence becomes one
// U+FFFD, then White_Space characters are trimmed from both ends. NUL is
// not white space and is kept.
std::string decode_token_text(const unsigned char *bytes, std::size_t size);

}  // namespace tokens
