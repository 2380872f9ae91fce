#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace common {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values by byte; `invalid` for everything outside the alphabet,
// '=' included, so that one OR over a group tells whether all four are symbols.
constexpr std::uint8_t invalid = 0x80;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
    std::array<std::uint8_t, 256> values{};
    for (auto &value : values) value = invalid;
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}

constexpr std::array<std::uint8_t, 256> symbol_values = make_symbol_values();

std::uint8_t value_of(char symbol) { return symbol_values[static_cast<unsigned char>(symbol)]; }

}  // namespace

std::string base64_encode(const unsigned char *data, std::size_t size) {
    std::string text((size + 2) / 3 * 4, '=');
    char *out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[(group >> 12) & 0x3F];
        out[2] = alphabet[(group >> 6) & 0x3F];
        out[3] = alphabet[group & 0x3F];
    }
    const std::size_t rest = size - i;
    if (rest > 0) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[(group >> 12) & 0x3F];
        if (rest == 2) out[2] = alphabet[(group >> 6) & 0x3F];
    }
    return text;
}

std::string base64_encode(const Bytes &bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return Bytes{};

    // Every group but the last is four symbols; the last may end in padding.
    const std::size_t full_groups = text.size() / 4 - 1;
    const char *last = text.data() + 4 * full_groups;
    const std::size_t padding = last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;

    Bytes bytes(3 * full_groups + 3 - padding);
    unsigned char *out = bytes.data();
    const char *in = text.data();
    std::uint8_t seen = 0;
    for (std::size_t g = 0; g < full_groups; ++g, in += 4, out += 3) {
        const std::uint8_t a = value_of(in[0]), b = value_of(in[1]), c = value_of(in[2]), d = value_of(in[3]);
        seen |= a | b | c | d;
        const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out[0] = static_cast<unsigned char>(group >> 16);
        out[1] = static_cast<unsigned char>(group >> 8);
        out[2] = static_cast<unsigned char>(group);
    }
    if (seen & invalid) return std::nullopt;

    const std::uint8_t a = value_of(last[0]), b = value_of(last[1]);
    const std::uint8_t c = padding < 2 ? value_of(last[2]) : 0;
    const std::uint8_t d = padding < 1 ? value_of(last[3]) : 0;
    if ((a | b | c | d) & invalid) return std::nullopt;
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    // The bits that fall into no byte must be zero, or two texts would decode
    // to the same bytes.
    if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
    out[0] = static_cast<unsigned char>(group >> 16);
    if (padding < 2) out[1] = static_cast<unsigned char>(group >> 8);
    if (padding < 1) out[2] = static_cast<unsigned char>(group);
    return bytes;
}

}  // namespace common
