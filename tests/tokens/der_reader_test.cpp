/*
 * Checks the readers that take one tag-length-value element off the front of a DER input.
 * read_element moves the input past the element on success and leaves it alone on failure;
 * read_tagged also requires a given tag, and read_whole requires that nothing follows.
 */
#include "tokens/der_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tokens::der {
namespace {

using Bytes = std::vector<unsigned char>;

struct ElementCase {
    const char *name;
    Bytes input;
    // nullopt: not an element; else the tag, where the content starts and
    // how long it is.
    std::optional<unsigned char> tag;
    // Also the size of the header: 2 for a short length, 3 for 0x81 and one length byte.
    std::size_t content_at = 0;
    std::size_t content_size = 0;
};

void PrintTo(const ElementCase &c, std::ostream *os) { *os << c.name; }

class ReadElement : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ReadElement, TakesOneElementOrNothing) {
    const ElementCase &c = GetParam();
    // A view of the row's own bytes, so the pointer comparisons below prove both position and that
    // the content is not a copy.
    Span input(c.input);
    const auto element = read_element(input);
    if (!c.tag) {
        EXPECT_FALSE(element);
        EXPECT_EQ(input.size(), c.input.size()) << "a failed read must not move the input";
        return;
    }
    ASSERT_TRUE(element);
    EXPECT_EQ(element->tag, *c.tag);
    EXPECT_EQ(element->content.data(), c.input.data() + c.content_at);
    EXPECT_EQ(element->content.size(), c.content_size);
    EXPECT_EQ(input.data(), c.input.data() + c.content_at + c.content_size);
}

// Appends filler without touching the header, so a header can state a length in a form that must
// be refused. `extra` bytes lie beyond the content.
Bytes with_content(Bytes header, std::size_t size, std::size_t extra = 0) {
    header.resize(header.size() + size + extra, 0x55);
    return header;
}

// In TwoLengthBytes, 0x82 announces two bytes, 01 00, for 256; the content ends at offset 260 and
// three bytes stay unread. LongFormBelow128 and LeadingZeroLengthByte supply all their content, so
// only the length's longer-than-needed form can refuse them. The nine length bytes spell 2^64,
// which would wrap to 0 in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadElement,
    ::testing::Values(
        ElementCase{"ShortLength", {0x02, 0x01, 0x05}, 0x02, 2, 1},
        ElementCase{"EmptyContent", {0x05, 0x00}, 0x05, 2, 0},
        ElementCase{"LeavesWhatFollows", {0x30, 0x00, 0x02, 0x01, 0x00}, 0x30, 2, 0},
        ElementCase{"LongestShortLength", with_content({0x04, 0x7F}, 127), 0x04, 2, 127},
        ElementCase{"LongFormFrom128", with_content({0x04, 0x81, 0x80}, 128), 0x04, 3, 128},
        ElementCase{"TwoLengthBytes", with_content({0x30, 0x82, 0x01, 0x00}, 256, 3), 0x30, 4, 256},
        ElementCase{"ContextTag", {0xA0, 0x03, 0x02, 0x01, 0x02}, 0xA0, 2, 3},
        ElementCase{"Empty", {}, std::nullopt},
        ElementCase{"TagAlone", {0x30}, std::nullopt},
        ElementCase{"HighTagNumber", {0x1F, 0x01, 0x00}, std::nullopt},
        ElementCase{"HighTagNumberContext", {0xBF, 0x01, 0x00}, std::nullopt},
        ElementCase{"IndefiniteLength", {0x30, 0x80, 0x00, 0x00}, std::nullopt},
        ElementCase{"LongFormBelow128", with_content({0x04, 0x81, 0x7F}, 127), std::nullopt},
        ElementCase{"LeadingZeroLengthByte", with_content({0x04, 0x82, 0x00, 0x80}, 128), std::nullopt},
        ElementCase{"ContentPastTheEnd", {0x04, 0x03, 0x01, 0x02}, std::nullopt},
        ElementCase{"LengthBytesPastTheEnd", {0x04, 0x82, 0x01}, std::nullopt},
        ElementCase{"NineLengthBytes", {0x04, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        ElementCase{"HugeLength", {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadTagged, TakesTheElementOnlyWithItsTag) {
    const Bytes bytes{0x02, 0x01, 0x07, 0x30, 0x00};
    Span input(bytes);
    // The integer comes first, so asking for a sequence fails and must leave all five bytes for
    // the next read.
    EXPECT_FALSE(read_tagged(input, kSequence));
    EXPECT_EQ(input.size(), 5u);
    const auto integer = read_tagged(input, kInteger);
    ASSERT_TRUE(integer);
    EXPECT_EQ(Bytes(integer->begin(), integer->end()), Bytes{0x07});
    EXPECT_TRUE(read_tagged(input, kSequence));
    EXPECT_TRUE(input.empty());
}

TEST(ReadWhole, NothingMayFollowTheElement) {
    const Bytes exact{0x30, 0x02, 0x05, 0x00};
    const auto content = read_whole(exact, kSequence);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), 2u);
    // Only success is checked here, since the temporary bytes are gone after this statement.
    EXPECT_FALSE(read_whole(Bytes{0x30, 0x02, 0x05, 0x00, 0x00}, kSequence));
    EXPECT_FALSE(read_whole(exact, kInteger));
}

}  // namespace
}  // namespace tokens::der
