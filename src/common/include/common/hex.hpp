#pragma once
// Lowercase hexadecimal.

#include <cstddef>
#include <string>

namespace common {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits a byte: "00ff1a".
std::string hex_encode(const unsigned char *data, std::size_t size);

// The number with the 0x prefix and no leading zeros: "0x1f", "0x0".
std::string hex_number(unsigned long value);

}  // namespace common
