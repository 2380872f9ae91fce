// Base64: the decoder accepts exactly the canonical padded texts (checked
// against a model of the rule written symbol by symbol), decodes them to
// the model's bytes, and every accepted text is what the encoder writes for
// those bytes. The input's bytes are also encoded and decoded back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace {

void require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "base64: %s\n", what);
    std::abort();
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The canonical padded form, decoded bit by bit; nullopt when the text is
// not in that form.
std::optional<common::Bytes> model_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    const std::string_view symbols = text.substr(0, text.size() - padding);
    common::Bytes bytes;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char symbol : symbols) {
        const std::size_t value = kAlphabet.find(symbol);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // Left over: 0 bits (no padding), 4 bits (two "="), 2 bits (one "=");
    // they must be zero.
    if (bits != 0) return std::nullopt;
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    const std::optional<common::Bytes> decoded = common::base64_decode(text);
    const std::optional<common::Bytes> expected = model_decode(text);
    require(decoded.has_value() == expected.has_value(), "accepts a different set of texts than the rule");
    if (decoded) {
        require(*decoded == *expected, "decodes to other bytes than the model");
        require(common::base64_encode(*decoded) == text, "an accepted text is not the encoding of its bytes");
    }

    const common::Bytes bytes(data, data + size);
    const std::string encoded = common::base64_encode(bytes);
    require(encoded.size() == (size + 2) / 3 * 4, "encoding has the wrong length");
    const std::optional<common::Bytes> round_trip = common::base64_decode(encoded);
    require(round_trip && *round_trip == bytes, "encoding does not decode back to the bytes");
    require(model_decode(encoded) == bytes, "encoding is not canonical by the rule");
    return 0;
}
