#include "tokens/der_reader.hpp"

namespace tokens::der {
namespace {

constexpr unsigned char kHighTagNumber = 0x1F;
constexpr unsigned char kLongLength = 0x80;

// The length that starts at input[at], and where the content starts; nullopt
// for a length that DER does not allow or that runs past the input.
struct Length {
    std::size_t value;
    std::size_t content_at;
};

std::optional<Length> read_length(Span input, std::size_t at) {
    if (at >= input.size()) return std::nullopt;
    const unsigned char first = input[at];
    if ((first & kLongLength) == 0) return Length{first, at + 1};
    const std::size_t count = first & 0x7F;
    // 0x80 is the indefinite length, which DER forbids; a count wider than
    // size_t cannot describe content that fits in memory.
    if (count == 0 || count > sizeof(std::size_t) || count > input.size() - at - 1) return std::nullopt;
    // The shortest form only: no leading zero byte, and the long form only
    // for lengths of 128 and more.
    if (input[at + 1] == 0) return std::nullopt;
    std::size_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | input[at + 1 + i];
    if (value < kLongLength) return std::nullopt;
    return Length{value, at + 1 + count};
}

}  // namespace

std::optional<Element> read_element(Span &input) {
    if (input.empty() || (input[0] & kHighTagNumber) == kHighTagNumber) return std::nullopt;
    const auto length = read_length(input, 1);
    if (!length || length->value > input.size() - length->content_at) return std::nullopt;
    Element element{input[0], input.subspan(length->content_at, length->value)};
    input = input.subspan(length->content_at + length->value);
    return element;
}

std::optional<Span> read_tagged(Span &input, unsigned char tag) {
    Span rest = input;
    const auto element = read_element(rest);
    if (!element || element->tag != tag) return std::nullopt;
    input = rest;
    return element->content;
}

std::optional<Span> read_whole(Span input, unsigned char tag) {
    const auto content = read_tagged(input, tag);
    if (!content || !input.empty()) return std::nullopt;
    return content;
}

}  // namespace tokens::der
