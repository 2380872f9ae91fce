#pragma once
// A strict reader of DER: one element at a time, every length checked
// against the bytes that are there. It only points into the input; nothing
// is copied or allocated.

#include <cstddef>
#include <optional>
#include <span>

namespace tokens::der {

using Span = std::span<const unsigned char>;

// Tags of the universal types the certificate reading needs.
inline constexpr unsigned char kInteger = 0x02;
inline constexpr unsigned char kBitString = 0x03;
inline constexpr unsigned char kOctetString = 0x04;
inline constexpr unsigned char kObjectIdentifier = 0x06;
inline constexpr unsigned char kSequence = 0x30;
inline constexpr unsigned char kExplicit0 = 0xA0;  // [0] EXPLICIT, constructed

struct Element {
    unsigned char tag;
    Span content;
};

// Takes the element at the front of `input` and moves `input` past it, or
// gives nullopt (leaving `input` as it was) when the bytes are not a DER
// element: a tag in the high-tag-number form, an indefinite length, a length
// in more bytes than needed, or content beyond the end of the input.
std::optional<Element> read_element(Span &input);

// The content of the element at the front of `input` when it has `tag`.
std::optional<Span> read_tagged(Span &input, unsigned char tag);

// The content of `input` when it is exactly one element with `tag`, with
// nothing after it.
std::optional<Span> read_whole(Span input, unsigned char tag);

}  // namespace tokens::der
