#pragma once
// Small, deliberately naive models of the text rules the fuzz targets check
// the real code against. They are written differently from src/ on purpose
// (table-driven, one code point at a time), so that a shared mistake is
// unlikely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_model {

// The well-formed byte sequences of UTF-8 (Unicode Table 3-7): for each lead
// byte range, the allowed range of every following byte.
struct SequenceForm {
    unsigned char lead_low, lead_high;
    int length;
    unsigned char ranges[3][2];
};

inline constexpr SequenceForm kForms[] = {
    {0xC2, 0xDF, 2, {{0x80, 0xBF}, {0, 0}, {0, 0}}},
    {0xE0, 0xE0, 3, {{0xA0, 0xBF}, {0x80, 0xBF}, {0, 0}}},
    {0xE1, 0xEC, 3, {{0x80, 0xBF}, {0x80, 0xBF}, {0, 0}}},
    {0xED, 0xED, 3, {{0x80, 0x9F}, {0x80, 0xBF}, {0, 0}}},
    {0xEE, 0xEF, 3, {{0x80, 0xBF}, {0x80, 0xBF}, {0, 0}}},
    {0xF0, 0xF0, 4, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF1, 0xF3, 4, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF4, 0xF4, 4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

// One step of decoding at `bytes[at]`: the code point and how many bytes it
// took, or no code point and the length of the maximal ill-formed
// subsequence (at least 1) that stands there.
struct Step {
    std::optional<char32_t> code_point;
    std::size_t taken;
};

inline Step decode_step(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    for (const SequenceForm &form : kForms) {
        if (lead < form.lead_low || lead > form.lead_high) continue;
        char32_t value = lead & (form.length == 2 ? 0x1F : form.length == 3 ? 0x0F : 0x07);
        std::size_t taken = 1;
        for (int k = 0; k < form.length - 1; ++k) {
            if (at + taken >= bytes.size()) return {std::nullopt, taken};
            const unsigned char next = byte(at + taken);
            if (next < form.ranges[k][0] || next > form.ranges[k][1]) return {std::nullopt, taken};
            value = (value << 6) | (next & 0x3F);
            ++taken;
        }
        return {value, taken};
    }
    return {std::nullopt, 1};
}

inline bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = decode_step(bytes, at);
        if (!step.code_point) return false;
        at += step.taken;
    }
    return true;
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
inline std::vector<char32_t> decode_replacing(std::string_view bytes) {
    std::vector<char32_t> code_points;
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = decode_step(bytes, at);
        code_points.push_back(step.code_point.value_or(0xFFFD));
        at += step.taken;
    }
    return code_points;
}

inline bool is_white_space(char32_t c) {
    static constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                               0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                               0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                               0x3000};
    for (char32_t w : kWhiteSpace)
        if (c == w) return true;
    return false;
}

inline std::string encode_utf8(const std::vector<char32_t> &code_points) {
    std::string text;
    for (char32_t c : code_points) {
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
    return text;
}

// Arbitrary bytes made into a UTF-8 text, for inputs that must be texts.
inline std::string as_text(std::string_view bytes) { return encode_utf8(decode_replacing(bytes)); }

}  // namespace fuzz_model
