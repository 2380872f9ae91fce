#pragma once
// Reading the fixed-size fields of CK_TOKEN_INFO.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkcs11/types.h"

namespace tokens {

// The bytes as UTF-8 text: each maximal ill-formed subsequence becomes one
// U+FFFD, then White_Space characters are trimmed from both ends. NUL is
// not white space and is kept.
std::string decode_token_text(const unsigned char *bytes, std::size_t size);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// one U+FFFD and nothing trimmed.
std::string valid_utf8(std::string_view bytes);

// False only when the token says it has a clock and utcTime does not read
// as YYYYMMDDhhmmss digits (the last two characters are not looked at).
bool clock_reads_as_time(const CK_TOKEN_INFO &info);

}  // namespace tokens
