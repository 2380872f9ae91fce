#include "tokens/location.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_module.hpp"
#include "support/signature_check.hpp"

namespace tokens {
namespace {

using test_support::FakeScenario;

std::string hex_fingerprint(const Bytes &der) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : test_support::sha256_of(der)) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

const std::string kCertA = hex_fingerprint({0xaa});
const std::string kCertB = hex_fingerprint({0xbb});

TEST(CertificateFingerprint, IsTheLowercaseHexSha256OfTheDer) {
    Bytes der(1500);
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(certificate_fingerprint(der), hex_fingerprint(der));
    EXPECT_EQ(certificate_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Three tokens: two share a serial and hold certificate A, one without a
// serial holds A and B. Which slot a query picks, if any.
constexpr const char *kTokens = R"(
slot 11
  label "first"
  serial "S1"
  object certificate id=hex:0a value=hex:aa
slot 12
  label "second"
  serial "S2"
  object certificate id=hex:0b value=hex:bb
  object certificate id=hex:0c value=hex:aa
slot 13
  label "unnumbered"
  serial ""
  object certificate value=hex:bb
  object certificate id=hex:0d value=hex:aa
slot 14
  label "first"
  serial "S1"
  object certificate id=hex:0e value=hex:aa
)";

struct QueryCase {
    const char *name;
    std::string serial, label, cert;
    std::optional<CertificateLocation> expected;  // nullopt: "no token holds this certificate"
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.name; }

class LocateCertificate : public ::testing::TestWithParam<QueryCase> {};

TEST_P(LocateCertificate, PicksTheFirstMatchingTokenThatHoldsTheCertificate) {
    const QueryCase &c = GetParam();
    FakeScenario scenario(kTokens);
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    auto location = locate_certificate(*module.value(), CertificateQuery{c.serial, c.label, c.cert});
    if (!c.expected) {
        ASSERT_FALSE(location.ok());
        EXPECT_EQ(location.failure(), (Failure{FailureCode::gone, false, "no token holds this certificate"}));
        return;
    }
    ASSERT_TRUE(location.ok()) << location.failure().text;
    EXPECT_EQ(location.value().slot, c.expected->slot);
    EXPECT_EQ(location.value().certificate_id, c.expected->certificate_id);
}

std::string upper(std::string text) {
    for (char &ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocateCertificate,
    ::testing::Values(
        QueryCase{"SerialWinsOverLabel", "S1", "whatever", kCertA, CertificateLocation{11, {0x0a}}},
        QueryCase{"SecondCertificateOfAToken", "S2", "", kCertA, CertificateLocation{12, {0x0c}}},
        QueryCase{"EmptySerialsCompareLabels", "", "unnumbered", kCertA, CertificateLocation{13, {0x0d}}},
        QueryCase{"CertificateWithoutId", "", "unnumbered", kCertB, CertificateLocation{13, {}}},
        // An empty request serial never matches a token that has one.
        QueryCase{"EmptySerialAgainstNumberedTokens", "", "first", kCertA, std::nullopt},
        QueryCase{"EmptyLabelMatchesOnlyAnEmptyLabel", "", "", kCertA, std::nullopt},
        // S2 holds A only as its second certificate; S1 tokens come first but
        // do not match and are passed over.
        QueryCase{"NonMatchingHoldersArePassedOver", "S2", "first", kCertA, CertificateLocation{12, {0x0c}}},
        QueryCase{"TokenWithoutTheCertificate", "S1", "", kCertB, std::nullopt},
        QueryCase{"BlanksAroundTheSerial", " S1", "", kCertA, std::nullopt},
        QueryCase{"UppercaseFingerprint", "S1", "", upper(kCertA), std::nullopt},
        QueryCase{"Base64InsteadOfFingerprint", "S1", "", "qg==", std::nullopt},
        QueryCase{"UnknownSerial", "S9", "", kCertA, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LocateCertificateReads, StopsAtTheFirstHitAndSkipsUnreadableSlots) {
    FakeScenario scenario(std::string("fail C_OpenSession call=1 rv=CKR_DEVICE_ERROR\n") + kTokens);
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    // Slot 11 cannot be read; slot 14 (same serial, later) is the hit; no
    // slot after the hit would be read.
    auto location = locate_certificate(*module.value(), CertificateQuery{"S1", "", kCertA});
    ASSERT_TRUE(location.ok()) << location.failure().text;
    EXPECT_EQ(location.value().slot, 14u);
    std::vector<std::string> token_reads;
    for (const auto &line : scenario.log())
        if (line.rfind("C_GetTokenInfo", 0) == 0) token_reads.push_back(line);
    EXPECT_THAT(token_reads, ::testing::ElementsAre("C_GetTokenInfo slot=11 -> CKR_OK", "C_GetTokenInfo slot=12 -> CKR_OK",
                                                    "C_GetTokenInfo slot=13 -> CKR_OK", "C_GetTokenInfo slot=14 -> CKR_OK"));
}

TEST(LocateCertificateReads, ASlotListFailureEndsTheSearch) {
    FakeScenario scenario(std::string("fail C_GetSlotList call=1 rv=CKR_TOKEN_NOT_PRESENT\n") + kTokens);
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    auto location = locate_certificate(*module.value(), CertificateQuery{"S1", "", kCertA});
    ASSERT_FALSE(location.ok());
    EXPECT_EQ(location.failure().code, FailureCode::gone);
    EXPECT_EQ(location.failure().text,
              "Function::GetSlotList: PKCS11 error: The token was not present in its slot at the time that the "
              "function was invoked.");
}

}  // namespace
}  // namespace tokens
