#include "tokens/inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_module.hpp"
#include "tokens/module_session.hpp"

namespace tokens {
namespace {

using test_support::FakeScenario;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists the tokens of the scenario's own module copy.
std::vector<TokenEntry> list(const FakeScenario &scenario) {
    scenario.apply_to_this_process();
    auto listed = list_tokens(scenario.module_path());
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().text);
    return listed.ok() ? listed.value() : std::vector<TokenEntry>{};
}

std::vector<std::string> labels(const std::vector<TokenEntry> &tokens) {
    std::vector<std::string> out;
    for (const auto &t : tokens) out.push_back(t.label);
    return out;
}

long count_of(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

// Every session opened in the log is closed exactly once.
void expect_sessions_balanced(const FakeScenario &scenario) {
    const auto lines = scenario.log();
    std::vector<std::string> opened, closed;
    for (const auto &line : lines) {
        if (line.rfind("C_OpenSession", 0) == 0 && line.find("-> CKR_OK session=") != std::string::npos)
            opened.push_back(line.substr(line.find("session=") + 8));
        if (line.rfind("C_CloseSession session=", 0) == 0) closed.push_back(line.substr(23, line.find(' ', 23) - 23));
    }
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed);
}

// The exact calls of a listing are checked once, end to end, in
// tokens_process_test; here what the reading must hold to.
TEST(ListTokens, ReadsOneTokenWithoutLoggingIn) {
    FakeScenario scenario(R"(
slot 1
  label "Alpha"
  serial "A1"
  object certificate id=hex:01 value=hex:3003020101
  object private-key id=hex:01 hidden
  object public-key id=hex:01
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0], (TokenEntry{"Alpha", "A1", "p11bridge", "fake", false, true, {{"MAMCAQE=", true}}}));
    const auto log = scenario.log();
    EXPECT_EQ(count_of(log, "C_Login"), 0);
    EXPECT_EQ(count_of(log, "C_Logout"), 0);
    // The private key is hidden before login: the public key tells that the
    // certificate has a key.
    EXPECT_THAT(log, ::testing::Contains("C_FindObjectsInit session=1 template=CKA_CLASS=CKO_PUBLIC_KEY -> CKR_OK"));
    // A read-only session (CKF_SERIAL_SESSION alone), closed once.
    EXPECT_EQ(count_of(log, "C_OpenSession slot=1 flags=0x4 "), 1);
    expect_sessions_balanced(scenario);
}

TEST(ListTokens, NoSlotIsAnEmptyListAndTheSecondCallStillHasABuffer) {
    FakeScenario scenario("# no slots\n");
    EXPECT_TRUE(list(scenario).empty());
    EXPECT_THAT(scenario.log(), ::testing::Contains("C_GetSlotList present=1 list=[0] -> CKR_OK count=0 slots="));
}

struct TextCase {
    const char *name;
    const char *directive;  // sets one of the four texts
    std::string TokenEntry::*field;
    std::string expected;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class TokenTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(TokenTexts, AreDecodedAndTrimmed) {
    const TextCase &c = GetParam();
    FakeScenario scenario(std::string("slot 3\n  ") + c.directive + "\n");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].*(c.field), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenTexts,
    ::testing::Values(
        TextCase{"BlankPadding", R"(label "ABCDEFGH")", &TokenEntry::label, "ABCDEFGH"},
        TextCase{"LeadingBlanks", R"(model "   M1")", &TokenEntry::model, "M1"},
        TextCase{"TrailingNoBreakSpace", R"(manufacturer "Maker\xc2\xa0")", &TokenEntry::manufacturer, "Maker"},
        TextCase{"InvalidByte", R"(serial "12\xff34")", &TokenEntry::serial, "12\xEF\xBF\xBD" "34"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListTokens, NulPaddingStaysInTheLabel) {
    // Blanks follow the NULs up to the 32 bytes; only the blanks are trimmed.
    FakeScenario scenario("slot 1\n  label \"AB\\x00\\x00\"\n");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].label, std::string("AB\0\0", 4));
}

TEST(ListTokens, PinPadComesFromTheProtectedPathFlagAlone) {
    FakeScenario scenario(R"(
slot 1
  label "pad"
  flags CKF_PROTECTED_AUTHENTICATION_PATH|CKF_TOKEN_INITIALIZED
slot 2
  label "plain"
  flags 0xFFFFFEBF
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(tokens[0].pin_pad);
    EXPECT_FALSE(tokens[1].pin_pad);
}

// The clock's text plays no part in listing: whatever a token with a clock
// writes into utcTime (openCryptoki: blanks and a time of day), it is listed.
TEST(ListTokens, TheClockTextIsNotLookedAt) {
    FakeScenario scenario(R"(
slot 1
  label "blank clock"
  flags CKF_CLOCK_ON_TOKEN
slot 2
  label "time of day only"
  flags CKF_CLOCK_ON_TOKEN
  utc-time "        07:52:41"
slot 3
  label "good clock"
  flags CKF_CLOCK_ON_TOKEN
  utc-time "20261220120000xx"
slot 4
  label "separators"
  flags CKF_CLOCK_ON_TOKEN
  utc-time "2026-12-20T12:00"
slot 5
  label "no clock"
  utc-time "garbage garbage!"
)");
    EXPECT_THAT(labels(list(scenario)),
                ElementsAre("blank clock", "time of day only", "good clock", "separators", "no clock"));
    expect_sessions_balanced(scenario);
}

TEST(ListTokens, ASlotThatCannotBeReadIsLeftOut) {
    FakeScenario scenario(R"(
fail C_OpenSession call=1 rv=CKR_DEVICE_ERROR
fail C_GetTokenInfo call=3 rv=CKR_TOKEN_NOT_PRESENT
slot 1
  label "first"
slot 2
  label "second"
slot 3
  label "third"
)");
    EXPECT_THAT(labels(list(scenario)), ElementsAre("second"));
    EXPECT_EQ(count_of(scenario.log(), "C_OpenSession"), 2);
    expect_sessions_balanced(scenario);
}

TEST(ListTokens, CertificatesWithoutAValueAreNotListed) {
    FakeScenario scenario(R"(
slot 1
  object certificate id=hex:01 value=empty
  object certificate id=hex:02
  object certificate id=hex:03 value=sensitive
  object certificate id=hex:04 value=hex:0405
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].certificates, (std::vector<CertificateEntry>{{"BAU=", false}}));
}

TEST(ListTokens, AFailedCertificateReadDropsTheWholeToken) {
    FakeScenario scenario(R"(
fail C_GetAttributeValue call=3 rv=CKR_DEVICE_ERROR
slot 1
  label "broken"
  object certificate id=hex:01 value=hex:01
  object certificate id=hex:02 value=hex:02
slot 2
  label "fine"
)");
    EXPECT_THAT(labels(list(scenario)), ElementsAre("fine"));
    expect_sessions_balanced(scenario);
}

TEST(ListTokens, HasKeyNeedsAnEqualNonEmptyKeyId) {
    FakeScenario scenario(R"(
slot 1
  object certificate value=hex:aa
  object certificate id=hex:0102 value=hex:bb
  object certificate id=hex:01 value=hex:cc
  object certificate id=empty value=hex:dd
  object certificate id=hex:09 value=hex:ee
  object public-key id=hex:0102
  object private-key id=hex:09
  object private-key id=empty
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].keys_visible);
    std::vector<bool> has_key;
    for (const auto &c : tokens[0].certificates) has_key.push_back(c.has_key);
    // no id; matches a public key; a prefix only; empty; matches a private key
    EXPECT_THAT(has_key, ElementsAre(false, true, false, false, true));
}

TEST(ListTokens, KeysVisibleOnlyWhenSomeKeyShowsAnId) {
    FakeScenario scenario(R"(
slot 1
  label "public ids"
  object private-key id=hex:01 hidden
  object public-key id=hex:01
  object certificate id=hex:01 value=hex:01
slot 2
  label "all hidden"
  object private-key id=hex:02 hidden
  object certificate id=hex:02 value=hex:02
slot 3
  label "empty ids"
  object private-key id=empty
  object public-key
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_TRUE(tokens[0].keys_visible);
    EXPECT_TRUE(tokens[0].certificates[0].has_key);
    EXPECT_FALSE(tokens[1].keys_visible);
    EXPECT_FALSE(tokens[1].certificates[0].has_key);
    EXPECT_FALSE(tokens[2].keys_visible);
}

TEST(ListTokens, AFailedKeySearchOrReadNeverDropsTheToken) {
    FakeScenario scenario(R"(
fail C_FindObjectsInit call=2 rv=CKR_DEVICE_ERROR
fail C_GetAttributeValue call=3 rv=CKR_GENERAL_ERROR
slot 1
  object certificate id=hex:01 value=hex:01
  object private-key id=hex:01
  object public-key id=hex:01
  object public-key id=hex:01
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    // The private-key search failed, the first public key's read failed, the
    // second public key still counts.
    EXPECT_TRUE(tokens[0].certificates[0].has_key);
    EXPECT_EQ(count_of(scenario.log(), "C_FindObjectsFinal"), 2);  // none after the failed init
}

TEST(ListTokens, SearchesFetchTenHandlesAtATime) {
    FakeScenario scenario(R"(
slot 1
  label "25"
  object certificate id=hex:01 value=hex:01 count=25
slot 2
  label "10"
  object certificate id=hex:02 value=hex:02 count=10
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].certificates.size(), 25u);
    EXPECT_EQ(tokens[1].certificates.size(), 10u);
    std::vector<std::string> certificate_searches;
    bool in_certificates = false;
    for (const auto &line : scenario.log()) {
        if (line.rfind("C_FindObjectsInit", 0) == 0) in_certificates = line.find("CKO_CERTIFICATE") != std::string::npos;
        if (in_certificates && line.rfind("C_FindObjects ", 0) == 0)
            certificate_searches.push_back(line.substr(line.find("count=")));
    }
    EXPECT_THAT(certificate_searches,
                ElementsAre("count=10 objects=1,2,3,4,5,6,7,8,9,10", "count=10 objects=11,12,13,14,15,16,17,18,19,20",
                            "count=5 objects=21,22,23,24,25", "count=10 objects=26,27,28,29,30,31,32,33,34,35",
                            "count=0 objects="));
}

TEST(ListTokens, CertificatesKeepTheModulesOrderAndBase64OfTheirValue) {
    FakeScenario scenario(R"(
slot 1
  object certificate id=hex:01 value=hex:ff
  object certificate id=hex:02 value=hex:00ff10
  object certificate id=hex:03 value=hex:fbff
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    std::vector<std::string> der;
    for (const auto &c : tokens[0].certificates) der.push_back(c.der);
    EXPECT_THAT(der, ElementsAre("/w==", "AP8Q", "+/8="));
}

// A module is outside code: counts and lengths it reports beyond the buffer
// it was given must not make us read past it, and an absurd length must end
// the reading, not the process.
TEST(ListTokens, AnObjectCountBeyondTheBatchIsCutToTheBatch) {
    FakeScenario scenario(R"(
lie C_FindObjects call=1 count=1000
slot 1
  label "lying"
  object certificate id=hex:01 value=hex:01
slot 2
  label "honest"
)");
    // Ten handles are taken from the batch of ten; the nine the module never
    // wrote are zero, whose read fails and drops that token.
    EXPECT_THAT(labels(list(scenario)), ElementsAre("honest"));
    EXPECT_THAT(scenario.log(), ::testing::Contains(HasSubstr("C_GetAttributeValue session=1 object=0 ")));
    expect_sessions_balanced(scenario);
}

TEST(ListTokens, AnAttributeLengthBeyondTheBufferIsCutToTheBuffer) {
    FakeScenario scenario(R"(
lie C_GetAttributeValue call=2 length=100000
slot 1
  object certificate id=hex:01 value=hex:0102030405
)");
    const auto tokens = list(scenario);
    ASSERT_EQ(tokens.size(), 1u);
    ASSERT_EQ(tokens[0].certificates.size(), 1u);
    EXPECT_EQ(tokens[0].certificates[0].der, "AQIDBAU=");
}

// A length the module claims for a value is believed up to the buffer
// bound (64 MiB), whatever the machine could allocate: past it the read
// fails and the token is passed over, at it the value is read.
TEST(ListTokens, AnAttributeLengthPastTheBufferBoundFailsThatRead) {
    struct Case {
        const char *length;
        bool read;
    };
    const std::vector<Case> cases = {
        {"0x4000000", true},    // 64 MiB: the bound itself
        {"0x4000001", false},   // a byte more
        {"0xFFFFFFFE", false},  // 4 GiB, the largest lie a 32-bit CK_ULONG can tell
#ifndef _WIN32
        {"0x8000000000000000", false},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        FakeScenario scenario(std::string("lie C_GetAttributeValue call=1 length=") + c.length + R"(
slot 1
  label "lied about"
  object certificate id=hex:01 value=hex:01
slot 2
  label "sane"
)");
        if (c.read)
            EXPECT_THAT(labels(list(scenario)), ElementsAre("lied about", "sane"));
        else
            EXPECT_THAT(labels(list(scenario)), ElementsAre("sane"));
        expect_sessions_balanced(scenario);
    }
}

}  // namespace
}  // namespace tokens
