/*
 * Checks the Base64 encoder and decoder from three sides. A table of fixed texts states which
 * forms the decoder takes and which it answers with nullopt, random buffers are encoded and
 * decoded back, and chosen lengths are held to exact sizes and padding positions. Where OpenSSL is
 * there, its encoder gives the expected text for random input as well. The random generators have
 * fixed seeds, so a failing length fails again on the next run.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>
#if P11BRIDGE_TESTS_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace common {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(std::mt19937 &random, std::size_t size) {
    // The distribution is over int because the standard does not allow it over character types;
    // the cast brings 0 to 255 back to a byte.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(size);
    for (auto &b : bytes) b = static_cast<unsigned char>(byte(random));
    return bytes;
}

struct DecodeCase {
    const char *name;
    std::string text;
    std::optional<Bytes> bytes;  // nullopt: rejected
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, AcceptsOnlyTheCanonicalForm) {
    const DecodeCase &c = GetParam();
    EXPECT_EQ(base64_decode(c.text), c.bytes);
}

// Rejected rows include texts a lenient decoder would read: in "QR==" the R is 17, binary 010001,
// and its low four bits belong to no byte, so they have to be zero as in "QQ==" (Q is 16, 010000).
// In "QUJ=" it is the low two bits of J, 001001.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64DecodeTest,
    ::testing::Values(
        DecodeCase{"Empty", "", Bytes{}},
        DecodeCase{"OneByte", "QQ==", bytes_of("A")},
        DecodeCase{"TwoBytes", "QUI=", bytes_of("AB")},
        DecodeCase{"ThreeBytes", "QUJD", bytes_of("ABC")},
        DecodeCase{"SeveralGroups", "SGVsbG8sIHdvcmxkIQ==", bytes_of("Hello, world!")},
        DecodeCase{"HighSymbols", "+/+/", Bytes{0xFB, 0xFF, 0xBF}},
        DecodeCase{"Zeros", "AAAA", Bytes{0, 0, 0}},
        DecodeCase{"AllOnes", "////", Bytes{0xFF, 0xFF, 0xFF}},
        DecodeCase{"TrailingBitsAfterOneByte", "QR==", std::nullopt},
        DecodeCase{"TrailingBitsAfterTwoBytes", "QUJ=", std::nullopt},
        DecodeCase{"MissingPadding", "QQ", std::nullopt},
        DecodeCase{"MissingOnePad", "QQ=", std::nullopt},
        DecodeCase{"MissingPaddingAfterThree", "QUI", std::nullopt},
        DecodeCase{"SurplusPadding", "QQ===", std::nullopt},
        DecodeCase{"PaddingGroupAfterFullGroup", "QUJD====", std::nullopt},
        DecodeCase{"FinalGroupOfOneSymbol", "Q===", std::nullopt},
        DecodeCase{"OnlyPadding", "====", std::nullopt},
        DecodeCase{"PaddingInTheMiddle", "QQ==QUJD", std::nullopt},
        DecodeCase{"PaddingBeforeSymbol", "QQ=A", std::nullopt},
        DecodeCase{"LeadingPadding", "=QUJ", std::nullopt},
        DecodeCase{"UrlSafeMinus", "-/+/", std::nullopt},
        DecodeCase{"UrlSafeUnderscore", "+_+/", std::nullopt},
        DecodeCase{"LineFeedAtEnd", "QUJD\n", std::nullopt},
        DecodeCase{"LineBreakInside", "QUJD\r\nQUJD", std::nullopt},
        DecodeCase{"LineBreakAsAGroup", "QUJD\r\nQQ", std::nullopt},
        DecodeCase{"BlankInside", "QU JD", std::nullopt},
        DecodeCase{"BlanksReplacingPadding", "QQ  ", std::nullopt},
        DecodeCase{"LeadingBlanks", "    QUJD", std::nullopt},
        DecodeCase{"Nul", std::string("QU\0D", 4), std::nullopt},
        DecodeCase{"NonAsciiByte", "QUJ\xC3", std::nullopt},
        DecodeCase{"DotInLastGroup", "QUJDQU.=", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Base64, RoundTripsEveryLengthUpTo300) {
    std::mt19937 random(300);
    for (std::size_t size = 0; size <= 300; ++size) {
        const Bytes bytes = random_bytes(random, size);
        const std::string text = base64_encode(bytes);
        // Each started group of three bytes gives four symbols: 4 bytes give 4 * (6 / 3) = 8.
        EXPECT_EQ(text.size(), 4 * ((size + 2) / 3)) << size;
        EXPECT_EQ(base64_decode(text), bytes) << size;
    }
}

TEST(Base64, EncodedLengthsAndPadding) {
    // 256 is 85 * 3 + 1, so there are 86 groups, 344 symbols, and the last byte leaves two pads
    // from index 342.
    const std::string of256 = base64_encode(Bytes(256, 0xA5));
    EXPECT_EQ(of256.size(), 344u);
    EXPECT_EQ(of256.substr(342), "==");
    EXPECT_EQ(of256.find('='), 342u);

    const std::string of64 = base64_encode(Bytes(64, 0x5A));
    EXPECT_EQ(of64.size(), 88u);
    EXPECT_EQ(of64.find('='), 86u);

    // 96 divides by three, so the 32 groups need no padding.
    const std::string of96 = base64_encode(Bytes(96, 0xFF));
    EXPECT_EQ(of96.size(), 128u);
    EXPECT_EQ(of96.find('='), std::string::npos);

    EXPECT_EQ(base64_encode(Bytes{}), "");
    EXPECT_EQ(base64_encode(nullptr, 0), "");
}

// Without OpenSSL (the Windows build) the fixed cases above are the check.
#if P11BRIDGE_TESTS_HAVE_OPENSSL
TEST(Base64, EncoderMatchesOpenSsl) {
    std::mt19937 random(2024);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
    // 49152 is a multiple of three and 49153 one more, so long input is checked with and without
    // padding.
    for (std::size_t size : {255, 256, 257, 1000, 4096, 49152, 49153}) sizes.push_back(size);
    for (std::size_t size : sizes) {
        const Bytes bytes = random_bytes(random, size);
        // EVP_EncodeBlock writes a NUL after the text, which needs the extra byte; its return
        // value leaves the NUL out, so the resize below drops it.
        std::string expected(4 * ((size + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expected.data()), bytes.data(),
                                            static_cast<int>(bytes.size()));
        expected.resize(static_cast<std::size_t>(written));
        EXPECT_EQ(base64_encode(bytes.data(), bytes.size()), expected) << size;
    }
}
#endif

}  // namespace
}  // namespace common
