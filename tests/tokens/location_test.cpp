/*
 * Runs locate_certificate against a scripted PKCS#11 module and checks which slot it answers with
 * and which calls it makes on the way. Apart from the fingerprint test, each test writes a
 * scenario text, applies it to the process, opens the module from the scenario's path and then
 * sends one query. The first table looks at answers only. The second also compares the module's
 * complete call log with one put together by small helpers, which repeat the log's line format
 * word for word. A change to that format or to the order of calls therefore has to be made in the
 * helpers and rows too.
 */
#include "tokens/location.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_module.hpp"
#include "support/hex.hpp"
#include "support/return_value_table.hpp"
#include "support/digests.hpp"
#include "tokens/module_registry.hpp"

namespace tokens {
namespace {

using test_support::FakeScenario;
using test_support::pkcs11_error_text;

// The certificates in the scenarios are single bytes, not real DER. The fingerprint is a hash over
// whatever the value holds, so these are the hashes of the bytes aa and bb.
const std::string kCertA = test_support::sha256_hex({0xaa});
const std::string kCertB = test_support::sha256_hex({0xbb});

TEST(CertificateFingerprint, IsTheLowercaseHexSha256OfTheDer) {
    Bytes der(1500);
    // Fills the buffer with a pattern that wraps at 256: it starts 3, 10, 17, and index 37 gives
    // 262, stored as 6. Neighbouring bytes differ, so skipped or swapped input would change the
    // hash.
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(certificate_fingerprint(der), test_support::sha256_hex(der));
    // The known SHA-256 of empty input, written out so that one expectation does not depend on the
    // test helper.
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

// One request and the holder it should find. The slot, the id and the certificate bytes in
// expected are compared one by one.
struct QueryCase {
    const char *name;
    std::string serial, label, cert;
    std::optional<CertificateLocation> expected;  // nullopt: "no token holds this certificate"
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.name; }

class LocateCertificate : public ::testing::TestWithParam<QueryCase> {};

// A token matches when its serial equals the requested one; the label is then ignored. Labels are
// compared only when both serials are empty. Among matching tokens, the first in slot order that
// holds the certificate is the answer, so S1 with certificate A gives slot 11 and not slot 14.
TEST_P(LocateCertificate, PicksTheFirstMatchingHolder) {
    const QueryCase &c = GetParam();
    FakeScenario scenario(kTokens);
    // The scenario is applied before the module is opened, an order that the other tests here keep
    // as well.
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    auto location = locate_certificate(*module.value(), CertificateQuery{c.serial, c.label, c.cert});
    if (!c.expected) {
        ASSERT_FALSE(location.ok());
        // Compares the whole Failure, so the code, the flag and the text are all fixed by this
        // line.
        EXPECT_EQ(location.error(), (Failure{FailureCode::gone, false, "no token holds this certificate"}));
        // Leaves here because a failed result has no location for the checks below to look at.
        return;
    }
    ASSERT_TRUE(location.ok()) << location.error().text;
    EXPECT_EQ(location.value().slot, c.expected->slot);
    EXPECT_EQ(location.value().certificate_id, c.expected->certificate_id);
    EXPECT_EQ(location.value().certificate, c.expected->certificate);
}

std::string upper(std::string text) {
    // toupper is only defined for values of unsigned char and EOF, so a plain char, which may be
    // negative, is converted first.
    for (char &ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

// S2 with certificate A shows the walk inside a token: slot 12 offers bb first, which does not
// match, then aa, so the id is 0c. In slot 13 the certificate bb has no id, and the answer carries
// an empty one. Serial and fingerprint are compared exactly: a leading blank or uppercase hex
// finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, LocateCertificate,
    ::testing::Values(
        QueryCase{"SerialWinsOverLabel", "S1", "whatever", kCertA, CertificateLocation{11, {0x0a}, {0xaa}}},
        QueryCase{"SecondCertificateOfAToken", "S2", "", kCertA, CertificateLocation{12, {0x0c}, {0xaa}}},
        QueryCase{"EmptySerialsCompareLabels", "", "unnumbered", kCertA, CertificateLocation{13, {0x0d}, {0xaa}}},
        QueryCase{"CertificateWithoutId", "", "unnumbered", kCertB, CertificateLocation{13, {}, {0xbb}}},
        // An empty request serial never matches a token that has one.
        QueryCase{"EmptySerialAgainstNumberedTokens", "", "first", kCertA, std::nullopt},
        QueryCase{"EmptyLabelMatchesOnlyAnEmptyLabel", "", "", kCertA, std::nullopt},
        // S2 holds A only as its second certificate; S1 tokens come first but
        // do not match and are passed over.
        QueryCase{"NonMatchingHoldersArePassedOver", "S2", "first", kCertA, CertificateLocation{12, {0x0c}, {0xaa}}},
        QueryCase{"TokenWithoutTheCertificate", "S1", "", kCertB, std::nullopt},
        QueryCase{"BlanksAroundTheSerial", " S1", "", kCertA, std::nullopt},
        QueryCase{"UppercaseFingerprint", "S1", "", upper(kCertA), std::nullopt},
        QueryCase{"Base64InsteadOfFingerprint", "S1", "", "qg==", std::nullopt},
        QueryCase{"UnknownSerial", "S9", "", kCertA, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// The suite has its own name because GoogleTest does not let a plain TEST share a suite with the
// parameterized LocateCertificate class.
TEST(LocateCertificateReads, StopsAtTheFirstHitAndSkipsUnreadableSlots) {
    // The failure hits the first C_OpenSession, which is the one for slot 11. Slots 12 and 13 have
    // other serials and are not opened, so the next session is the one on slot 14 and succeeds.
    FakeScenario scenario(std::string("fail C_OpenSession call=1 rv=CKR_DEVICE_ERROR\n") + kTokens);
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    // Slot 11 cannot be read; slot 14 (same serial, later) is the hit; no
    // slot after the hit would be read.
    auto location = locate_certificate(*module.value(), CertificateQuery{"S1", "", kCertA});
    ASSERT_TRUE(location.ok()) << location.error().text;
    EXPECT_EQ(location.value().slot, 14u);
    std::vector<std::string> token_reads;
    for (const auto &line : scenario.log())
        if (line.rfind("C_GetTokenInfo", 0) == 0) token_reads.push_back(line);
    // ElementsAre checks order and number as well: token information is asked once for each slot,
    // including slot 11, whose session then fails.
    EXPECT_THAT(token_reads, ::testing::ElementsAre("C_GetTokenInfo slot=11 -> CKR_OK", "C_GetTokenInfo slot=12 -> CKR_OK",
                                                    "C_GetTokenInfo slot=13 -> CKR_OK", "C_GetTokenInfo slot=14 -> CKR_OK"));
}

// ---- The calls of the location, layout by layout ----------------------------

using Calls = std::vector<std::string>;

// Flattens the pieces in the order given, so a row in the table below reads as the sequence of
// calls it expects.
Calls joined(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string numbers(const std::vector<unsigned long> &values) {
    std::string text;
    // The comma goes in front of each value but the first, so 1, 2, 3 gives "1,2,3" and an empty
    // list gives an empty text.
    for (unsigned long value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
    return text;
}

// The list is fetched in two calls, first with NULL to learn the count, then with a buffer of that
// size. For slots 1 and 2 the second line has list=[2], count=2 and slots=1,2.
Calls slot_list(const std::vector<unsigned long> &slots) {
    const std::string n = std::to_string(slots.size());
    return {"C_GetSlotList present=1 list=NULL -> CKR_OK count=" + n,
            "C_GetSlotList present=1 list=[" + n + "] -> CKR_OK count=" + n + " slots=" + numbers(slots)};
}

// Covers the successful call only; the row with unreadable token information spells out its
// failing line itself.
Calls token_info(unsigned long slot) { return {"C_GetTokenInfo slot=" + std::to_string(slot) + " -> CKR_OK"}; }

// Opening a session on `slot` and searching its certificates, which are the
// objects `first` to `last`, 10 handles per C_FindObjects.
Calls certificate_search(unsigned long slot, unsigned long session, unsigned long first, unsigned long last) {
    const std::string s = "session=" + std::to_string(session);
    Calls calls{"C_OpenSession slot=" + std::to_string(slot) + " flags=0x4 application=NULL notify=NULL -> CKR_OK " + s,
                "C_FindObjectsInit " + s + " template=CKA_CLASS=CKO_CERTIFICATE -> CKR_OK"};
    // The range includes last, and handles are taken in ascending order.
    unsigned long next = first;
    for (;;) {
        std::vector<unsigned long> batch;
        while (batch.size() < 10 && next <= last) batch.push_back(next++);
        calls.push_back("C_FindObjects " + s + " max=10 -> CKR_OK count=" + std::to_string(batch.size()) +
                        " objects=" + numbers(batch));
        // A batch shorter than 10 ends the search. Objects 1 to 12 give batches of 10 and 2, while
        // exactly 10 objects would give a full batch followed by one with count=0.
        if (batch.size() < 10) break;
    }
    // The search is finished before the first attribute is read: the handles are collected first
    // and the certificates are read afterwards.
    calls.push_back("C_FindObjectsFinal " + s + " -> CKR_OK");
    return calls;
}

// The two-call read of a certificate whose CKA_VALUE and CKA_ID are one byte each.
Calls certificate_read(unsigned long session, unsigned long object) {
    // The first call passes NULL pointers and learns both lengths, the second fetches value and id
    // into buffers. Both attributes travel in one template, so a certificate costs two calls, not
    // four.
    const std::string head = "C_GetAttributeValue session=" + std::to_string(session) + " object=" + std::to_string(object);
    return {head + " template=CKA_VALUE:NULL/0,CKA_ID:NULL/0 -> CKR_OK lengths=1,1",
            head + " template=CKA_VALUE:ptr/1,CKA_ID:ptr/1 -> CKR_OK lengths=1,1"};
}

// The reads for a run of handles, both ends included: objects 1 to 2 give four lines.
Calls certificate_reads(unsigned long session, unsigned long first, unsigned long last) {
    Calls calls;
    for (unsigned long object = first; object <= last; ++object) {
        const Calls read = certificate_read(session, object);
        calls.insert(calls.end(), read.begin(), read.end());
    }
    return calls;
}

// In the expected logs a session is closed before the next slot is asked, whether its token had
// the certificate, lacked it or failed to be read.
Calls close_session(unsigned long session) { return {"C_CloseSession session=" + std::to_string(session) + " -> CKR_OK"}; }

// A token that can never match these queries, with many objects of every
// class: it must cost one C_GetTokenInfo and nothing else.
std::string busy_token(unsigned long slot, const std::string &serial) {
    // Each of the three object lines stands for 25 objects, so one busy token uses up 75 handles.
    // Its certificates have the value aa, the one being looked for, so only the serial keeps the
    // token from being chosen.
    return "slot " + std::to_string(slot) + "\n  serial \"" + serial +
           "\"\n  object certificate id=hex:01 value=hex:aa count=25\n"
           "  object private-key id=hex:01 count=25\n  object public-key id=hex:01 count=25\n";
}

// One row gives the scenario, the request, the answer and the full list of calls. The calls are
// compared as a whole, so an extra, missing or reordered one fails the row even when the answer is
// right.
struct LayoutCase {
    const char *name;
    std::string scenario;
    std::string serial, label, cert;
    std::optional<CertificateLocation> expected;  // nullopt: "no token holds this certificate"
    Calls calls;                                  // every call of locate_certificate
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class LocationCalls : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LocationCalls, ReadOnlyWhatTheAnswerNeeds) {
    const LayoutCase &c = GetParam();
    FakeScenario scenario(c.scenario);
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    // Drops what opening the module has logged, so that the comparison at the end sees the calls
    // of locate_certificate alone.
    scenario.clear_log();

    auto location = locate_certificate(*module.value(), CertificateQuery{c.serial, c.label, c.cert});
    if (c.expected) {
        ASSERT_TRUE(location.ok()) << location.error().text;
        EXPECT_EQ(location.value().slot, c.expected->slot);
        EXPECT_EQ(location.value().certificate_id, c.expected->certificate_id);
        EXPECT_EQ(location.value().certificate, c.expected->certificate);
    } else {
        ASSERT_FALSE(location.ok());
        EXPECT_EQ(location.error(), (Failure{FailureCode::gone, false, "no token holds this certificate"}));
    }
    // The lines contain session and object handles too. Sessions are numbered as they are opened,
    // not by slot: the token in slot 3 behind two busy ones is read with session=1.
    EXPECT_EQ(scenario.log(), c.calls);
}

const std::string kCertC = test_support::sha256_hex({0xcc});
// Would make the second and third search fail. The location makes one search in the row that uses
// this, so neither failure is reached; an added key search would run into them and change the log.
const std::string kTwoKeySearchesFail =
    "fail C_FindObjectsInit call=2 rv=CKR_DEVICE_ERROR\nfail C_FindObjectsInit call=3 rv=CKR_DEVICE_ERROR\n";

// Object handles count on across slots in the order of the scenario: two busy tokens take 1 to
// 150, so the certificate in slot 3 is object 151. When the read of object 1 fails before the
// match, object 2 is not tried although it holds the certificate; the session is closed and slot 2
// answers with object 3 in session 2. When the failure is set for the third read call, it is not
// reached, because the match needs only the first two.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LocationCalls,
    ::testing::Values(
        // Nothing after the slot of the answer is asked, not even its token information.
        LayoutCase{"TargetInTheFirstSlot",
                   "slot 1\n  serial \"S1\"\n  object certificate id=hex:0a value=hex:aa\n" + busy_token(2, "S2"),
                   "S1", "", kCertA, CertificateLocation{1, {0x0a}, {0xaa}},
                   joined({slot_list({1, 2}), token_info(1), certificate_search(1, 1, 1, 1), certificate_read(1, 1),
                           close_session(1)})},
        // Tokens with other serials are not opened, however much they hold,
        // the certificate included.
        LayoutCase{"TargetInTheLastSlotBehindBusyTokens",
                   busy_token(1, "S2") + busy_token(2, "S3") + "slot 3\n  serial \"S1\"\n"
                   "  object certificate id=hex:0a value=hex:aa\n  object private-key id=hex:0a\n",
                   "S1", "", kCertA, CertificateLocation{3, {0x0a}, {0xaa}},
                   joined({slot_list({1, 2, 3}), token_info(1), token_info(2), token_info(3),
                           certificate_search(3, 1, 151, 151), certificate_read(1, 151), close_session(1)})},
        // The search fetches every handle; the reads end at the match.
        LayoutCase{"ReadsStopAtTheMatch",
                   "slot 1\n  serial \"S1\"\n  object certificate id=hex:01 value=hex:bb\n"
                   "  object certificate id=hex:0a value=hex:aa\n  object certificate id=hex:02 value=hex:cc count=10\n",
                   "S1", "", kCertA, CertificateLocation{1, {0x0a}, {0xaa}},
                   joined({slot_list({1}), token_info(1), certificate_search(1, 1, 1, 12), certificate_reads(1, 1, 2),
                           close_session(1)})},
        // Key searches belong to the listing; the location makes none, so
        // keys that could not be searched do not matter.
        LayoutCase{"KeySearchesWouldFail",
                   kTwoKeySearchesFail + "slot 1\n  serial \"S1\"\n  object certificate id=hex:0a value=hex:aa\n"
                   "  object private-key id=hex:0a\n  object public-key id=hex:0a\n",
                   "S1", "", kCertA, CertificateLocation{1, {0x0a}, {0xaa}},
                   joined({slot_list({1}), token_info(1), certificate_search(1, 1, 1, 1), certificate_read(1, 1),
                           close_session(1)})},
        // A certificate after the match is not read, so a read of it that
        // would fail does not lose the token.
        LayoutCase{"AnUnreadableCertificateAfterTheMatch",
                   "fail C_GetAttributeValue call=3 rv=CKR_DEVICE_ERROR\nslot 1\n  serial \"S1\"\n"
                   "  object certificate id=hex:0a value=hex:aa\n  object certificate id=hex:0b value=hex:bb\n",
                   "S1", "", kCertA, CertificateLocation{1, {0x0a}, {0xaa}},
                   joined({slot_list({1}), token_info(1), certificate_search(1, 1, 1, 2), certificate_read(1, 1),
                           close_session(1)})},
        // A read that fails before the match loses that token; the next
        // matching token is taken.
        LayoutCase{"AnUnreadableCertificateBeforeTheMatch",
                   "fail C_GetAttributeValue call=1 rv=CKR_DEVICE_ERROR\nslot 1\n  serial \"S1\"\n"
                   "  object certificate id=hex:0b value=hex:bb\n  object certificate id=hex:0a value=hex:aa\n"
                   "slot 2\n  serial \"S1\"\n  object certificate id=hex:0c value=hex:aa\n",
                   "S1", "", kCertA, CertificateLocation{2, {0x0c}, {0xaa}},
                   joined({slot_list({1, 2}), token_info(1), certificate_search(1, 1, 1, 2),
                           {"C_GetAttributeValue session=1 object=1 template=CKA_VALUE:NULL/0,CKA_ID:NULL/0 -> "
                            "CKR_DEVICE_ERROR"},
                           close_session(1), token_info(2), certificate_search(2, 2, 3, 3), certificate_read(2, 3),
                           close_session(2)})},
        LayoutCase{"UnreadableTokenInformation",
                   "fail C_GetTokenInfo call=1 rv=CKR_DEVICE_ERROR\nslot 1\n  serial \"S1\"\n"
                   "  object certificate id=hex:0b value=hex:aa\nslot 2\n  serial \"S1\"\n"
                   "  object certificate id=hex:0c value=hex:aa\n",
                   "S1", "", kCertA, CertificateLocation{2, {0x0c}, {0xaa}},
                   joined({slot_list({1, 2}), {"C_GetTokenInfo slot=1 -> CKR_DEVICE_ERROR"}, token_info(2),
                           certificate_search(2, 1, 2, 2), certificate_read(1, 2), close_session(1)})},
        // A matching token without the certificate is read in full.
        LayoutCase{"AMatchingTokenWithoutTheCertificate",
                   "slot 1\n  serial \"S1\"\n  object certificate id=hex:01 value=hex:bb\n"
                   "  object certificate id=hex:02 value=hex:cc\nslot 2\n  serial \"S1\"\n"
                   "  object certificate id=hex:0a value=hex:aa\n",
                   "S1", "", kCertA, CertificateLocation{2, {0x0a}, {0xaa}},
                   joined({slot_list({1, 2}), token_info(1), certificate_search(1, 1, 1, 2), certificate_reads(1, 1, 2),
                           close_session(1), token_info(2), certificate_search(2, 2, 3, 3), certificate_read(2, 3),
                           close_session(2)})},
        LayoutCase{"TheCertificateOnTwoMatchingTokens",
                   "slot 1\n  serial \"S1\"\n  object certificate id=hex:0a value=hex:aa\n"
                   "slot 2\n  serial \"S1\"\n  object certificate id=hex:0b value=hex:aa\n",
                   "S1", "", kCertA, CertificateLocation{1, {0x0a}, {0xaa}},
                   joined({slot_list({1, 2}), token_info(1), certificate_search(1, 1, 1, 1), certificate_read(1, 1),
                           close_session(1)})},
        LayoutCase{"EmptySerialsCompareLabels",
                   "slot 1\n  serial \"\"\n  label \"other\"\n  object certificate id=hex:0a value=hex:aa\n"
                   "slot 2\n  serial \"\"\n  label \"mine\"\n  object certificate id=hex:0b value=hex:aa\n",
                   "", "mine", kCertA, CertificateLocation{2, {0x0b}, {0xaa}},
                   joined({slot_list({1, 2}), token_info(1), token_info(2), certificate_search(2, 1, 2, 2),
                           certificate_read(1, 2), close_session(1)})},
        // An empty request serial never matches a token that has one, so the
        // token is not opened even though its label is the one asked for.
        LayoutCase{"EmptyRequestSerialAgainstANumberedToken",
                   "slot 1\n  serial \"S1\"\n  label \"mine\"\n  object certificate id=hex:0a value=hex:aa\n",
                   "", "mine", kCertA, std::nullopt, joined({slot_list({1}), token_info(1)})},
        // A text that cannot be a fingerprint matches nothing; the token's
        // certificates are still searched and read, none is hashed.
        LayoutCase{"NotAFingerprint",
                   "slot 1\n  serial \"S1\"\n  object certificate id=hex:0a value=hex:aa\n",
                   "S1", "", kCertA.substr(1), std::nullopt,
                   joined({slot_list({1}), token_info(1), certificate_search(1, 1, 1, 1), certificate_read(1, 1),
                           close_session(1)})},
        LayoutCase{"ThirdCertificateAmongMany",
                   "slot 1\n  serial \"S1\"\n  object certificate id=hex:01 value=hex:bb count=2\n"
                   "  object certificate id=hex:0c value=hex:cc\n  object certificate id=hex:0a value=hex:aa\n",
                   "S1", "", kCertC, CertificateLocation{1, {0x0c}, {0xcc}},
                   joined({slot_list({1}), token_info(1), certificate_search(1, 1, 1, 4), certificate_reads(1, 1, 3),
                           close_session(1)})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LocateCertificateReads, ASlotListFailureEndsTheSearch) {
    // The failure line is put in front of the usual tokens. Slot 11 would hold the answer, so the
    // error comes from the failed listing and not from a missing certificate.
    FakeScenario scenario(std::string("fail C_GetSlotList call=1 rv=CKR_TOKEN_NOT_PRESENT\n") + kTokens);
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    auto location = locate_certificate(*module.value(), CertificateQuery{"S1", "", kCertA});
    ASSERT_FALSE(location.ok());
    // A certificate that is not found has the same code, so it is the text that tells the two
    // failures apart.
    EXPECT_EQ(location.error().code, FailureCode::gone);
    // The text is built from the function name without its C_ prefix and the return value 0xe0,
    // which is CKR_TOKEN_NOT_PRESENT from the scenario. The module's own error is thus passed on
    // to the caller.
    EXPECT_EQ(location.error().text,
              pkcs11_error_text("GetSlotList", 0xe0));
}

}  // namespace
}  // namespace tokens
