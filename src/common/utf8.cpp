#include "common/utf8.hpp"

namespace common {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The range the second byte of a sequence must fall in, by lead byte; later
// bytes are always 80..BF. Narrower ranges than 80..BF keep out overlongs
// (E0, F0), surrogates (ED) and values beyond U+10FFFF (F4).
struct LeadByte {
    int length;  // 0: not a lead byte
    unsigned char second_low;
    unsigned char second_high;
};

LeadByte lead_byte(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

std::vector<char32_t> decode_utf8(const unsigned char *bytes, std::size_t size) {
    std::vector<char32_t> code_points;
    code_points.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char first = bytes[i];
        if (first < 0x80) {
            code_points.push_back(first);
            ++i;
            continue;
        }
        const LeadByte lead = lead_byte(first);
        if (lead.length == 0 || i + 1 >= size || bytes[i + 1] < lead.second_low || bytes[i + 1] > lead.second_high) {
            code_points.push_back(replacement_character);
            ++i;
            continue;
        }
        char32_t value = first & (0xFF >> (lead.length + 1));
        std::size_t taken = 1;
        while (taken < static_cast<std::size_t>(lead.length) && i + taken < size &&
               (taken == 1 || is_continuation(bytes[i + taken]))) {
            value = (value << 6) | (bytes[i + taken] & 0x3F);
            ++taken;
        }
        code_points.push_back(taken == static_cast<std::size_t>(lead.length) ? value : replacement_character);
        i += taken;
    }
    return code_points;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const LeadByte lead = lead_byte(p[i]);
        const auto length = static_cast<std::size_t>(lead.length);
        if (length == 0 || size - i < length) return false;
        if (p[i + 1] < lead.second_low || p[i + 1] > lead.second_high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!is_continuation(p[i + k])) return false;
        i += length;
    }
    return true;
}

void append_utf8(std::string &text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (char32_t c : decode_utf8(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()))
        append_utf8(text, c);
    return text;
}

}  // namespace common
