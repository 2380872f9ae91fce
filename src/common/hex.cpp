#include "common/hex.hpp"

#include <cstdio>

namespace common {

std::string hex_encode(const unsigned char *data, std::size_t size) {
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 0x0f];
    }
    return text;
}

std::string hex_number(unsigned long value) {
    char digits[2 + 2 * sizeof value + 1];
    std::snprintf(digits, sizeof digits, "0x%lx", value);
    return digits;
}

}  // namespace common
