/*
 * Checks how raw token text bytes become clean UTF-8, using a table of input and expected output
 * pairs. Each row is passed through decode() and the result is compared as a whole string. The
 * rows cover trimming of white space at both ends, NUL bytes that must survive, and replacement of
 * malformed sequences.
 */
#include "tokens/token_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace tokens {
namespace {

// UTF-8 encoding of U+FFFD, the replacement character expected wherever input is malformed.
const std::string fffd = "\xEF\xBF\xBD";

// Passes the length explicitly, so NUL bytes inside the input reach the decoder instead of ending
// it.
std::string decode(const std::string &bytes) {
    return decode_token_text(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

struct TextCase {
    const char *name;
    // A std::string built with a count or length can hold NULs; a plain literal would stop at the
    // first one.
    std::string bytes;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in failure messages.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class DecodeTokenTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DecodeTokenTextTest, Text) { EXPECT_EQ(decode(GetParam().bytes), GetParam().text); }

// Malformed input yields one U+FFFD per longest valid prefix: F0 9F 98 could still begin a
// character, so it gives one, while in F0 80 80 the 80 cannot follow F0, so each byte gives its
// own. Literals are split after some hex escapes because "\x85Card" would read C and a as further
// hex digits. Row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Fields, DecodeTokenTextTest,
    ::testing::Values(
        TextCase{"BlankPaddedLabel", "SoftHSM2" + std::string(24, ' '), "SoftHSM2"},
        TextCase{"NulPaddingKept", "Token" + std::string(11, '\0'), "Token" + std::string(11, '\0')},
        TextCase{"NulBeforeBlanksKept", std::string("ab\0  ", 5), std::string("ab\0", 3)},
        TextCase{"LeadingBlanks", "   Card 1", "Card 1"},
        TextCase{"TrailingNoBreakSpace", "Card\xC2\xA0", "Card"},
        TextCase{"ControlWhiteSpace", "\t\n\v\f\rCard\r\n", "Card"},
        TextCase{"NextLine", "\xC2\x85" "Card\xC2\x85", "Card"},
        TextCase{"IdeographicSpace", "\xE3\x80\x80" "Card\xE3\x80\x80", "Card"},
        TextCase{"GeneralPunctuationSpaces", "\xE2\x80\x80\xE2\x80\x8A" "Card\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
                 "Card"},
        TextCase{"OghamSpaceMark", "\xE1\x9A\x80" "Card", "Card"},
        TextCase{"WhiteSpaceInsideKept", "My \xC2\xA0" "Card\xE3\x80\x80" "2", "My \xC2\xA0" "Card\xE3\x80\x80" "2"},
        TextCase{"ZeroWidthSpaceIsNotWhiteSpace", "Card\xE2\x80\x8B", "Card\xE2\x80\x8B"},
        TextCase{"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBF" "Card", "\xEF\xBB\xBF" "Card"},
        TextCase{"AllBlank", std::string(32, ' '), ""},
        TextCase{"Empty", "", ""},
        TextCase{"ValidMultiByteKept", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF",
                 "M\xC3\xBCller \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF"},
        TextCase{"ByteFF", "12\xFF" "34", "12" + fffd + "34"},
        TextCase{"ReplacementNotTrimmed", "\xFF   ", fffd},
        TextCase{"LoneContinuationBytes", "\x80\xBF", fffd + fffd},
        TextCase{"TruncatedTwoByteBeforeAscii", "\xC3" "A", fffd + "A"},
        TextCase{"TruncatedThreeByteBeforeAscii", "\xE1\x80" "A", fffd + "A"},
        TextCase{"TruncatedFourByteAtEnd", "Card \xF0\x9F\x98", "Card " + fffd},
        TextCase{"TruncatedThenValid", "\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
        TextCase{"OverlongTwoByte", "\xC0\x80", fffd + fffd},
        TextCase{"OverlongC1", "\xC1\xBF", fffd + fffd},
        TextCase{"OverlongThreeByte", "\xE0\x80\x80", fffd + fffd + fffd},
        TextCase{"OverlongFourByte", "\xF0\x80\x80", fffd + fffd + fffd},
        TextCase{"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        TextCase{"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        TextCase{"BeyondU10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        TextCase{"LeadF5", "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
        TextCase{"LeadFE", "\xFE" "A", fffd + "A"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokens
