/*
 * Drives sign_flow, and once sign_with_key directly, against the fake PKCS#11 module and judges
 * both the result and the module's call log. A test describes a token as scenario text; sign()
 * applies it to the process, passes the flow a PIN reader that counts its calls, and returns the
 * result with that count. signing_calls then cuts the log down to the signing session, the second
 * one opened, because finding the certificate takes the first. The last part, built only with
 * OpenSSL, covers certificates without an id, where public halves tell the private keys apart.
 */
#include "tokens/signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_module.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/return_value_table.hpp"
#if P11BRIDGE_TESTS_HAVE_OPENSSL
#include "support/signature_check.hpp"
#endif
#include "common/base64.hpp"
#include "tokens/key_selection.hpp"
#include "tokens/location.hpp"
#include "tokens/module_registry.hpp"

namespace tokens {
namespace {

using test_support::FakeScenario;
using test_support::FakeVariant;
using test_support::kFakeModuleDefaultPin;
using test_support::pkcs11_error_text;
using test_support::hex_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fingerprint of the two bytes c0 de, which token() writes as the certificate's value. The two
// must change together, or requests no longer find their certificate.
const std::string kCert = test_support::sha256_hex({0xc0, 0xde});

// One token holding a certificate (handle 1) and its private key (handle 2).
std::string token(const std::string &key_attributes = "", const std::string &token_lines = "") {
    // The token lines stand before the objects, and the key attributes end the private-key line.
    // The text closes with a line break, so a caller can append further indented lines for the
    // same slot, such as a second key or a PIN.
    return "slot 1\n  serial \"S1\"\n" + token_lines +
           "  object certificate id=hex:01 value=hex:c0de\n  object private-key id=hex:01 hidden " + key_attributes +
           "\n";
}

// The 64 bytes the fake module signs with by default, in Base64.
const std::string kDefaultSignature = [] {
    // Byte i holds the value i, from 0x00 to 0x3f.
    Bytes bytes(64);
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<unsigned char>(i);
    return common::base64_encode(bytes);
}();

// Keeps the number of PIN reads beside the result, so a test can tell a request refused before the
// PIN was asked for from one that failed later.
struct SignRun {
    Result<std::string> result;
    int pin_reads;
};

// The default data AAEC decodes to the three bytes 00 01 02, which is why the log shows data=ptr/3
// for it. The default PIN has four bytes and shows as pin=ptr/4.
SignRun sign(const FakeScenario &scenario, bool with_pin = true, std::string_view pin = kFakeModuleDefaultPin,
             std::string_view data = "AAEC", Mechanism mechanism = Mechanism::rsa,
             FakeVariant variant = FakeVariant::Full) {
    // Applied before sign_flow opens the module, so the fake plays this scenario from its first
    // call.
    scenario.apply_to_this_process();
    const std::string module = scenario.module_path(variant);
    int reads = 0;
    // The lambda borrows reads and pin by reference. That is enough because sign_flow takes the
    // reader for the length of the call, and both outlive it.
    const PinLineReader reader = [&]() -> std::optional<common::SecretBuffer> {
        ++reads;
        // Like a line from the input reader: room for a whole PIN line.
        common::SecretBuffer line(1024);
        line.append(pin.data(), pin.size());
        return line;
    };
    // Filled by position: a field inserted into SignRequest would shift the meaning of the values
    // after it.
    SignRequest fields{module, "S1", "", kCert, mechanism, std::string(data), with_pin};
    Result<std::string> result = sign_flow(fields, reader);
    return SignRun{std::move(result), reads};
}

// The log from the signing session on: what happens after the location.
std::vector<std::string> signing_calls(const FakeScenario &scenario) {
    const auto lines = scenario.log();
    // The first session on slot 1 belongs to the search for the certificate, not to signing.
    auto start = std::find_if(lines.begin(), lines.end(),
                              [](const std::string &l) { return l.rfind("C_OpenSession slot=1", 0) == 0; });
    // Steps past that line, or the next search would stop at it again. With no second
    // C_OpenSession the result is empty, as the NoMatchingToken row expects. An open that fails is
    // still logged, so it still starts the range.
    if (start != lines.end()) ++start;
    start = std::find_if(start, lines.end(), [](const std::string &l) { return l.rfind("C_OpenSession", 0) == 0; });
    return {start, lines.end()};
}

// "C_Login" for each line of a call log.
std::vector<std::string> call_names(const std::vector<std::string> &lines) {
    std::vector<std::string> names;
    // A line without a space is kept whole: find then gives npos, and substr takes everything.
    for (const auto &line : lines) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// The exact calls of both signing flows are checked once, end to end, in
// sign_process_test; here what each flow must hold to.
TEST(SignFlow, PlainSignatureLogsInOnceWithThePin) {
    FakeScenario scenario(token());
    const SignRun run = sign(scenario);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_EQ(run.result.value(), kDefaultSignature);
    EXPECT_EQ(run.pin_reads, 1);
    const auto calls = signing_calls(scenario);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login session=2 user=1 pin=ptr/4 -> CKR_OK"), 1);
    // Counting by prefix as well rules out a second login with another user type, PIN or answer,
    // which the exact match above would miss.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string &l) { return l.rfind("C_Login", 0) == 0; }),
              1);
    // Logged out before the session closes.
    const std::vector<std::string> names = call_names(calls);
    // Checked first because the size is unsigned: with fewer than two names, size() - 2 would wrap
    // round to a huge index.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "C_Logout");
    EXPECT_EQ(names.back(), "C_CloseSession");
}

// A key marked always-authenticate needs a second login inside the signing operation. One PIN read
// has to serve both logins, so the flow must keep the PIN until the second is done.
TEST(SignFlow, AlwaysAuthenticateLogsInForTheOperation) {
    FakeScenario scenario(token("always-authenticate=true"));
    const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, "AAEC", Mechanism::ecdsa);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_EQ(run.result.value(), kDefaultSignature);
    EXPECT_EQ(run.pin_reads, 1);
    // The context-specific login comes between C_SignInit and the first
    // C_Sign, with the same PIN.
    const auto calls = signing_calls(scenario);
    const auto init = std::find_if(calls.begin(), calls.end(),
                                   [](const std::string &l) { return l.rfind("C_SignInit ", 0) == 0; });
    ASSERT_NE(init, calls.end());
    // The distance counts C_SignInit itself, so three entries are what make init[1] and init[2]
    // valid to read.
    ASSERT_GE(std::distance(init, calls.end()), 3);
    // user=2 is CKU_CONTEXT_SPECIFIC, the login for a single operation; the ordinary login before
    // the key search is user=1, CKU_USER.
    EXPECT_EQ(init[1], "C_Login session=2 user=2 pin=ptr/4 -> CKR_OK");
    EXPECT_EQ(init[2].substr(0, 7), "C_Sign ");
}

// The attribute is scenario text placed on the private-key line. The flag says whether C_SignInit
// must be followed by a login of its own, which makes two logins in the run instead of one.
struct AlwaysAuthenticateCase {
    const char *name;
    const char *attribute;
    bool per_operation_login;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const AlwaysAuthenticateCase &c, std::ostream *os) { *os << c.name; }

class AlwaysAuthenticateValues : public ::testing::TestWithParam<AlwaysAuthenticateCase> {};

TEST_P(AlwaysAuthenticateValues, OnlyAOneByteTrueValueAsksForALogin) {
    const auto &c = GetParam();
    FakeScenario scenario(token(c.attribute));
    const SignRun run = sign(scenario);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    const auto calls = scenario.calls();
    // Counts over the whole run, not just the signing session, so a login during the search for
    // the certificate would show up here too.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login"), c.per_operation_login ? 2 : 1);
}

// A single byte counts as true whenever it is not zero, so 02 asks for a login although CK_TRUE is
// 1. Two bytes 01 01 do not, because a CK_BBOOL is one byte long. An attribute that is absent or
// sensitive is read as no login wanted, and signing still succeeds.
INSTANTIATE_TEST_SUITE_P(Table, AlwaysAuthenticateValues,
                         ::testing::Values(AlwaysAuthenticateCase{"True", "always-authenticate=true", true},
                                           AlwaysAuthenticateCase{"OtherNonZero", "always-authenticate=hex:02", true},
                                           AlwaysAuthenticateCase{"False", "always-authenticate=false", false},
                                           AlwaysAuthenticateCase{"Absent", "always-authenticate=absent", false},
                                           AlwaysAuthenticateCase{"Sensitive", "always-authenticate=sensitive", false},
                                           AlwaysAuthenticateCase{"TwoBytes", "always-authenticate=hex:0101", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SignFlow, TheQueryFailingMeansNoPerOperationLogin) {
    // The third C_GetAttributeValue of the run is the always-authenticate query; the two before it
    // fall outside the signing session. If finding the certificate ever takes more or fewer
    // attribute reads, this number has to move with it.
    FakeScenario scenario("fail C_GetAttributeValue call=3 rv=CKR_DEVICE_ERROR\n" + token("always-authenticate=true"));
    const SignRun run = sign(scenario);
    // The fake module then refuses C_Sign without the context login; what
    // matters is that the failed query did not fail the flow by itself.
    const auto calls = scenario.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login"), 1);
    // Reaching C_SignInit shows that the flow went on after the failed query.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_SignInit"), 1);
}

TEST(SignFlow, AbsentAndEmptyPins) {
    {
        // The token takes the PIN through its own keypad, so the request carries none. The reader
        // must not be called, and C_Login gets a NULL pointer, which is how PKCS#11 asks for the
        // protected path.
        FakeScenario scenario(token("", "  flags CKF_PROTECTED_AUTHENTICATION_PATH|CKF_TOKEN_INITIALIZED\n"));
        const SignRun run = sign(scenario, false);
        ASSERT_TRUE(run.result.ok()) << run.result.error().text;
        EXPECT_EQ(run.pin_reads, 0);
        EXPECT_THAT(scenario.log(), ::testing::Contains("C_Login session=2 user=1 pin=NULL/0 -> CKR_OK"));
    }
    {
        // An empty PIN is not an absent one. It goes to both logins as a real pointer with length
        // 0, since NULL would ask for the protected path instead.
        FakeScenario scenario(token("always-authenticate=true", "  pin \"\"\n"));
        const SignRun run = sign(scenario, true, "");
        ASSERT_TRUE(run.result.ok()) << run.result.error().text;
        EXPECT_THAT(scenario.log(), ::testing::Contains("C_Login session=2 user=1 pin=ptr/0 -> CKR_OK"));
        EXPECT_THAT(scenario.log(), ::testing::Contains("C_Login session=2 user=2 pin=ptr/0 -> CKR_OK"));
    }
    {
        // An absent PIN must stay absent for the login inside the operation too: NULL again, not a
        // pointer to an empty buffer.
        FakeScenario scenario(token("always-authenticate=true",
                                    "  flags CKF_PROTECTED_AUTHENTICATION_PATH|CKF_TOKEN_INITIALIZED\n"));
        const SignRun run = sign(scenario, false);
        ASSERT_TRUE(run.result.ok()) << run.result.error().text;
        EXPECT_THAT(scenario.log(), ::testing::Contains("C_Login session=2 user=2 pin=NULL/0 -> CKR_OK"));
    }
}

TEST(SignFlow, DataReachesTheModuleUnchanged) {
    FakeScenario scenario(token());
    // Empty Base64 is valid and decodes to no bytes, so the request goes through rather than being
    // refused as unreadable.
    const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, "");
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    // Zero bytes are still passed as a pointer.
    EXPECT_THAT(scenario.log(), ::testing::Contains("C_Sign session=2 data=ptr/0 signature=NULL -> CKR_OK length=64"));
}

TEST(SignFlow, TheSignatureIsAsLongAsTheSecondCallSays) {
    // The first C_Sign only asks for the length, and here it claims 300. The flow offers a buffer
    // of 300 bytes, the second call reports 5, and the result is cut to those: 01 02 03 04 05, or
    // AQIDBAU= in Base64. Keeping the first length would leave 295 stray bytes at the end.
    FakeScenario scenario("lie C_Sign call=1 length=300\n" + token("signature=hex:0102030405"));
    const SignRun run = sign(scenario);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_EQ(run.result.value(), "AQIDBAU=");
    EXPECT_THAT(scenario.log(), ::testing::Contains("C_Sign session=2 data=ptr/3 signature=[300] -> CKR_OK length=5"));
}

TEST(SignFlow, ASignatureLengthBeyondTheBufferIsCutToTheBuffer) {
    // Here the second call lies. The first one truthfully said 5, so the buffer has 5 bytes, while
    // the module then claims a million. Taking that length at its word would read far past the end
    // of the buffer, so the smaller of the two counts.
    FakeScenario scenario("lie C_Sign call=2 length=1000000\n" + token("signature=hex:0102030405"));
    const SignRun run = sign(scenario);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_EQ(run.result.value(), "AQIDBAU=");
}

TEST(SignFlow, AnAbsurdSignatureLengthFailsWithoutAborting) {
    // 4 GiB: past the buffer bound, and the largest lie a 32-bit CK_ULONG
    // can tell.
    FakeScenario scenario("lie C_Sign call=1 length=0xFFFFFFFE\n" + token());
    // One more, 0xFFFFFFFF, would be CK_UNAVAILABLE_INFORMATION where CK_ULONG has 32 bits, and so
    // no length at all.
    const SignRun run = sign(scenario);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().code, FailureCode::other);
    // Only the start of the message is compared, so its remaining wording is left open.
    EXPECT_THAT(run.result.error().text, ::testing::StartsWith("Function::Sign: PKCS11 error: The computer"));
    // The refusal comes between the two C_Sign calls, with a session open and a user logged in.
    // The session must still be closed on the way out.
    EXPECT_EQ(signing_calls(scenario).back(), "C_CloseSession session=2 -> CKR_OK");
}

TEST(SignFlow, TwentyFiveMatchingKeysAreCountedOverThreeSearches) {
    // The certificate takes handle 1, so the 25 keys are 2 to 26. They arrive in batches of ten: 2
    // to 11, 12 to 21, then 22 to 26. The last batch is short, which ends the search without a
    // fourth call.
    FakeScenario scenario(token("count=25"));
    const SignRun run = sign(scenario);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), (Failure{FailureCode::gone, false, "25 matching private keys"}));
    std::vector<std::string> searches;
    // The space after the name keeps C_FindObjectsInit and C_FindObjectsFinal out of the match.
    for (const auto &line : signing_calls(scenario))
        if (line.rfind("C_FindObjects ", 0) == 0) searches.push_back(line.substr(line.find("count=")));
    EXPECT_THAT(searches, ElementsAre(HasSubstr("count=10"), HasSubstr("count=10"), "count=5 objects=22,23,24,25,26"));
    // The wrong number of keys is the flow's own finding, not an error from the module. So no
    // C_GetTokenInfo follows, unlike in the rows below where a call fails inside the session, and
    // C_SignInit is never reached.
    EXPECT_THAT(signing_calls(scenario), ElementsAre(HasSubstr("C_OpenSession"), HasSubstr("C_Logout"),
                                                     HasSubstr("C_Login"), HasSubstr("C_FindObjectsInit"),
                                                     HasSubstr("C_FindObjects "), HasSubstr("C_FindObjects "),
                                                     HasSubstr("C_FindObjects "), HasSubstr("C_FindObjectsFinal"),
                                                     "C_Logout session=2 -> CKR_OK", HasSubstr("C_CloseSession")));
}

// The rows of the failure tables, each with the calls the signing session
// sees after the failing one.
struct FailureCase {
    const char *name;
    // The call numbers in a fail line count over the whole run. Finding the certificate makes the
    // first C_OpenSession, C_GetTokenInfo, C_FindObjectsInit and C_FindObjects, so call=2 hits the
    // one made in the signing session.
    std::string scenario;
    // The flag in the middle is last_try: true when one more wrong PIN would lock the token.
    Failure failure;
    std::vector<std::string> calls_after_location;  // function names from the signing session on
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class SignFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SignFailures, EndWithTheirFailureAndCloseDown) {
    const FailureCase &c = GetParam();
    FakeScenario scenario(c.scenario);
    const SignRun run = sign(scenario);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.failure);
    // Compares names and order in full, so a call added to the signing flow has to be added to
    // plain_calls_until and to the rows that spell out their own lists.
    EXPECT_EQ(call_names(signing_calls(scenario)), c.calls_after_location);
}

constexpr unsigned long kPinIncorrect = 0xA0;  // CKR_PIN_INCORRECT

// Written as a whole indented line, to be passed to token() as a token line or joined with further
// ones. The fake reports these flags from the start, whatever logins have happened.
const std::string kFinalTry = "  flags CKF_TOKEN_INITIALIZED|CKF_LOGIN_REQUIRED|CKF_USER_PIN_FINAL_TRY\n";
// The flag alone does not make the fake refuse a PIN: in ContextLoginWrongNowLocked the first
// login succeeds under it, and only the forced failure of the second makes the flow look at the
// flags.
const std::string kLocked = "  flags CKF_TOKEN_INITIALIZED|CKF_LOGIN_REQUIRED|CKF_USER_PIN_LOCKED\n";

// Gives the calls of an ordinary signing session up to and including the first one with the given
// name. For C_Sign that is the length query, so a row whose second C_Sign fails has to add
// another. A name that is not in the list gives the full sequence.
std::vector<std::string> plain_calls_until(const std::string &last) {
    // The C_Logout comes before C_Login because PKCS#11 shares the login state among all sessions
    // of an application on a token; a login left over would make C_Login answer that the user is
    // already logged in. There is one C_FindObjects here because a batch with fewer than ten
    // handles ends the search.
    static const std::vector<std::string> order{"C_OpenSession",  "C_Logout",          "C_Login",
                                                "C_FindObjectsInit", "C_FindObjects",  "C_FindObjectsFinal",
                                                "C_GetAttributeValue", "C_SignInit",   "C_Sign",
                                                "C_Sign"};
    std::vector<std::string> calls;
    for (const auto &name : order) {
        calls.push_back(name);
        // Tested after the push, so the named call is part of the result.
        if (name == last) break;
    }
    return calls;
}

// Takes the list by value and returns the extended copy, so it can be wrapped round
// plain_calls_until inside a table row.
std::vector<std::string> then(std::vector<std::string> calls, std::initializer_list<std::string> more) {
    calls.insert(calls.end(), more);
    return calls;
}

// CKR_PIN_INCORRECT alone does not settle the failure; the flags read after it do. With neither
// flag, or when they cannot be read, it is wrong_pin; with the final-try flag it is wrong_pin with
// last_try set; with the locked flag it is pin_locked. CKR_PIN_LOCKED gives pin_locked by itself
// and leaves last_try false even on a final-try token. When the first login fails, C_Logout comes
// before C_GetTokenInfo; when a later call fails, the flags are read first and the logout follows.
INSTANTIATE_TEST_SUITE_P(
    Table, SignFailures,
    ::testing::Values(
        FailureCase{"NoMatchingToken", "slot 1\n  serial \"S2\"\n  object certificate id=hex:01 value=hex:c0de\n",
                    Failure{FailureCode::gone, false, "no token holds this certificate"},
                    {}},
        // The signing session cannot be opened: nothing to log out or close,
        // and the token is not asked about its flags.
        FailureCase{"OpenSessionFails", "fail C_OpenSession call=2 rv=CKR_PIN_INCORRECT\n" + token("", kFinalTry),
                    Failure{FailureCode::wrong_pin, false, pkcs11_error_text("OpenSession", kPinIncorrect)},
                    {"C_OpenSession"}},
        FailureCase{"WrongPinOnTheFinalTry", token("", kFinalTry) + "  pin \"9999\"\n",
                    Failure{FailureCode::wrong_pin, true, pkcs11_error_text("Login", kPinIncorrect)},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}},
        FailureCase{"WrongPin", token("", "  pin \"9999\"\n"),
                    Failure{FailureCode::wrong_pin, false, pkcs11_error_text("Login", kPinIncorrect)},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}},
        FailureCase{"WrongPinFlagsUnreadable",
                    "fail C_GetTokenInfo call=2 rv=CKR_DEVICE_ERROR\n" + token("", kFinalTry + "  pin \"9999\"\n"),
                    Failure{FailureCode::wrong_pin, false, pkcs11_error_text("Login", kPinIncorrect)},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}},
        FailureCase{"PinLockedOnAFinalTryToken", "fail C_Login rv=CKR_PIN_LOCKED\n" + token("", kFinalTry),
                    Failure{FailureCode::pin_locked, false,
                            pkcs11_error_text("Login", 0xa4)},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}},
        FailureCase{"LoginUnknownValue", "fail C_Login rv=0x202\n" + token(),
                    Failure{FailureCode::other, false, "Function::Login: PKCS11 error: Unknown error code: 0x202"},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}},
        FailureCase{"NoKeyAfterLogin", "slot 1\n  serial \"S1\"\n  object certificate id=hex:01 value=hex:c0de\n",
                    Failure{FailureCode::gone, false, "0 matching private keys"},
                    then(plain_calls_until("C_FindObjectsFinal"), {"C_Logout", "C_CloseSession"})},
        FailureCase{"TwoKeysWithTheId", token() + "  object private-key id=hex:01\n",
                    Failure{FailureCode::gone, false, "2 matching private keys"},
                    then(plain_calls_until("C_FindObjectsFinal"), {"C_Logout", "C_CloseSession"})},
        FailureCase{"CertificateWithoutIdAndTwoKeys",
                    "slot 1\n  serial \"S1\"\n  object certificate value=hex:c0de\n  object private-key id=hex:01\n"
                    "  object private-key id=hex:02\n",
                    Failure{FailureCode::gone, false, "2 matching private keys"},
                    // Each key is asked for its public half, which it does not show,
                    // then for its id and kind (lengths, then the id), and its pair
                    // is searched for.
                    then(plain_calls_until("C_FindObjectsFinal"),
                         {"C_GetAttributeValue", "C_GetAttributeValue", "C_GetAttributeValue", "C_FindObjectsInit",
                          "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue", "C_GetAttributeValue",
                          "C_GetAttributeValue", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
                          "C_Logout", "C_CloseSession"})},
        FailureCase{"KeySearchInitFails", "fail C_FindObjectsInit call=2 rv=CKR_PIN_INCORRECT\n" + token("", kFinalTry),
                    Failure{FailureCode::wrong_pin, true, pkcs11_error_text("FindObjectsInit", kPinIncorrect)},
                    then(plain_calls_until("C_FindObjectsInit"), {"C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        FailureCase{"KeySearchFails", "fail C_FindObjects call=2 rv=CKR_SESSION_HANDLE_INVALID\n" + token(),
                    Failure{FailureCode::gone, false, pkcs11_error_text("FindObjects", 0xb3)},
                    then(plain_calls_until("C_FindObjectsFinal"), {"C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        FailureCase{"SignInitRefused", "fail C_SignInit rv=CKR_KEY_FUNCTION_NOT_PERMITTED\n" + token(),
                    Failure{FailureCode::key_cannot_sign, false, pkcs11_error_text("SignInit", 0x68)},
                    then(plain_calls_until("C_SignInit"), {"C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        FailureCase{"SignVendorDefined", "fail C_Sign call=2 rv=0x80000001\n" + token(),
                    Failure{FailureCode::other, false, "Function::Sign: PKCS11 error: CKR_VENDOR_DEFINED(0x80000001)"},
                    then(plain_calls_until("C_Sign"), {"C_Sign", "C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        FailureCase{"TokenRemovedWhileSigning", "fail C_Sign call=1 rv=CKR_DEVICE_REMOVED\n" + token(),
                    Failure{FailureCode::gone, false, pkcs11_error_text("Sign", 0x32)},
                    then(plain_calls_until("C_Sign"), {"C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        // A NULL C_Sign is not called, so it does not appear in the log.
        FailureCase{"NullSign", "null C_Sign\n" + token(),
                    Failure{FailureCode::module, false, "Calling a NULL function pointer"},
                    then(plain_calls_until("C_SignInit"), {"C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        FailureCase{"ContextLoginWrongOnFinalTry",
                    "fail C_Login call=2 rv=CKR_PIN_INCORRECT\n" + token("always-authenticate=true", kFinalTry),
                    Failure{FailureCode::wrong_pin, true, pkcs11_error_text("Login", kPinIncorrect)},
                    then(plain_calls_until("C_SignInit"), {"C_Login", "C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        FailureCase{"ContextLoginWrongNowLocked",
                    "fail C_Login call=2 rv=CKR_PIN_INCORRECT\n" + token("always-authenticate=true", kLocked),
                    Failure{FailureCode::pin_locked, false, pkcs11_error_text("Login", kPinIncorrect)},
                    then(plain_calls_until("C_SignInit"), {"C_Login", "C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        // The try that locks the PIN: the flags read after it say locked.
        FailureCase{"WrongPinThatLocks", token("", kLocked) + "  pin \"9999\"\n",
                    Failure{FailureCode::pin_locked, false, pkcs11_error_text("Login", kPinIncorrect)},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}},
        // A clock whose text is no date and time changes nothing: the token
        // is found and its final try read.
        FailureCase{"WrongPinOnTheFinalTryOfAClockToken",
                    token("", "  flags CKF_TOKEN_INITIALIZED|CKF_CLOCK_ON_TOKEN|CKF_USER_PIN_FINAL_TRY\n"
                              "  utc-time \"        07:52:41\"\n  pin \"9999\"\n"),
                    Failure{FailureCode::wrong_pin, true, pkcs11_error_text("Login", kPinIncorrect)},
                    {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A key with a login per operation is signed through the function list the
// module was opened with: the library is not asked for a list again, so a
// module without C_GetFunctionList, or whose C_GetFunctionList fails, signs.
struct ContextSignCase {
    const char *name;
    // Placed before the slot line, because these lines concern the library as a whole and not a
    // token.
    std::string scenario_lines;
    // Selects the library that module_path() names, and with it the entry points through which the
    // module can be opened.
    FakeVariant variant;
};

void PrintTo(const ContextSignCase &c, std::ostream *os) { *os << c.name; }

class ContextLoginSigning : public ::testing::TestWithParam<ContextSignCase> {};

TEST_P(ContextLoginSigning, GoesThroughTheSessionsFunctionList) {
    const ContextSignCase &c = GetParam();
    FakeScenario scenario(c.scenario_lines + token("always-authenticate=true"));
    const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, "AAEC", Mechanism::rsa, c.variant);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_EQ(run.result.value(), kDefaultSignature);
    // One login covers both C_Sign calls. Asking for the length with a NULL buffer does not end
    // the operation in PKCS#11, so the second call needs no new login.
    EXPECT_EQ(call_names(signing_calls(scenario)), then(plain_calls_until("C_SignInit"), {"C_Login", "C_Sign", "C_Sign", "C_Logout", "C_CloseSession"}));
}

// FunctionListWouldFail uses the same library as the first row, but its C_GetFunctionList returns
// an error. Signing succeeds only if neither opening the module nor the login inside the operation
// depends on that call.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextLoginSigning,
    ::testing::Values(ContextSignCase{"InterfaceAndFunctionList", "", FakeVariant::Full},
                      ContextSignCase{"FunctionListOnly", "", FakeVariant::V2Only},
                      ContextSignCase{"InterfaceOnly", "", FakeVariant::NoList},
                      ContextSignCase{"InterfaceOnlyVersion32", "interface v3.2\n", FakeVariant::NoList},
                      ContextSignCase{"FunctionListWouldFail", "fail C_GetFunctionList rv=CKR_GENERAL_ERROR\n",
                                      FakeVariant::Full}),
    [](const auto &info) { return std::string(info.param.name); });

// A token that counts wrong PINs (as openCryptoki's does): the answers of
// consecutive requests, the locking try and the right PIN afterwards included.
TEST(SignFlow, ThePinCounterFromFirstWrongTryToLocked) {
    // One scenario serves all the steps, so the fake's count of wrong tries carries over from one
    // request to the next.
    FakeScenario scenario(token("", "  pin-tries 3\n"));
    const std::string wrong = pkcs11_error_text("Login", kPinIncorrect);
    const std::string locked =
        pkcs11_error_text("Login", 0xa4);
    // With three tries, the first wrong PIN leaves two and is a plain wrong_pin. The second leaves
    // one, so last_try is set. The third locks the token, yet C_Login still answers
    // CKR_PIN_INCORRECT, so the text is that of a wrong PIN while the code comes from the flags.
    // After that even the right PIN gets CKR_PIN_LOCKED, and the text changes.
    const struct {
        std::string pin;
        Failure failure;
    } steps[] = {
        {"0000", Failure{FailureCode::wrong_pin, false, wrong}},
        {"0000", Failure{FailureCode::wrong_pin, true, wrong}},
        {"0000", Failure{FailureCode::pin_locked, false, wrong}},  // the try that locks
        {kFakeModuleDefaultPin, Failure{FailureCode::pin_locked, false, locked}},
    };
    for (const auto &step : steps) {
        const SignRun run = sign(scenario, true, step.pin);
        ASSERT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error(), step.failure);
    }
}

TEST(SignFlow, ARightPinStartsTheCountAgain) {
    FakeScenario scenario(token("", "  pin-tries 2\n"));
    // Two tries in all, so a single wrong PIN already leaves only one.
    EXPECT_TRUE(sign(scenario, true, "0000").result.error().last_try);
    ASSERT_TRUE(sign(scenario).result.ok());
    // The successful login in between put the count back to two, so this wrong PIN leaves one
    // again. Had the count not started over, it would have been the second wrong try, and the
    // answer pin_locked.
    const SignRun run = sign(scenario, true, "0000");
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().code, FailureCode::wrong_pin);
    EXPECT_TRUE(run.result.error().last_try);
}

TEST(SignFlow, FailuresBeforeTheModuleTouchNothing) {
    {
        FakeScenario scenario(token());
        // Each string breaks one rule of strict Base64. QQ lacks its padding, QR== has bits set
        // that the single decoded byte does not use, QQ=== has one padding sign too many, the
        // fourth ends in a line break, and AA-_ uses the URL alphabet.
        for (const char *data : {"QQ", "QR==", "QQ===", "AAEC\n", "AA-_"}) {
            const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, data);
            ASSERT_FALSE(run.result.ok());
            EXPECT_EQ(run.result.error(), (Failure{FailureCode::bad_request, false, "unreadable data"})) << data;
            // The data are decoded before the PIN is asked for, so a malformed request costs the
            // user no PIN entry.
            EXPECT_EQ(run.pin_reads, 0);
        }
        EXPECT_TRUE(scenario.log().empty());
    }
    {
        FakeScenario scenario(token());
        // The request is built by hand here because the reader in sign() always delivers a line.
        // The scenario therefore has to be applied by hand as well.
        scenario.apply_to_this_process();
        const std::string module = scenario.module_path();
        int reads = 0;
        SignRequest fields{module, "S1", "", kCert, Mechanism::rsa, "AAEC", true};
        auto result = sign_flow(fields, [&]() -> std::optional<common::SecretBuffer> {
            ++reads;
            // No value means that the input ended without a PIN line. That differs from an empty
            // line, which is a PIN of length 0.
            return std::nullopt;
        });
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), (Failure{FailureCode::bad_request, false, "no PIN line"}));
        // Asked once and not again after the failure. The empty log below shows that the PIN is
        // read before the module gets its first call, so a missing PIN cannot cost the token a
        // try.
        EXPECT_EQ(reads, 1);
        EXPECT_TRUE(scenario.log().empty());
    }
}

// What C_SignInit receives for each mechanism, and that the data reach
// C_Sign as they are: the helper neither hashes nor pads for any of them.
struct MechanismCase {
    const char *name;
    Mechanism mechanism;
    // Counts the bytes before Base64. For rsa_pss the length also chooses the hash.
    std::size_t data_length;
    std::string sign_init;  // the C_SignInit log line
};

void PrintTo(const MechanismCase &c, std::ostream *os) { *os << c.name; }

class MechanismParameters : public ::testing::TestWithParam<MechanismCase> {};

TEST_P(MechanismParameters, ReachSignInitExactly) {
    const MechanismCase &c = GetParam();
    FakeScenario scenario(token());
    // The parentheses matter: they give data_length copies of 0x5a, whereas braces would make a
    // list of two bytes.
    const std::string data = common::base64_encode(Bytes(c.data_length, 0x5a));
    const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, data, c.mechanism);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_EQ(run.result.value(), kDefaultSignature);
    const std::string length = std::to_string(c.data_length);
    const auto calls = signing_calls(scenario);
    EXPECT_THAT(calls, ::testing::Contains(c.sign_init));
    // The same data length must appear in both calls, the one asking for the signature's length
    // and the one that signs into a buffer of the 64 bytes it reported. A changed length would
    // mean that something had been hashed or padded on the way.
    EXPECT_THAT(calls, ::testing::Contains("C_Sign session=2 data=ptr/" + length + " signature=NULL -> CKR_OK length=64"));
    EXPECT_THAT(calls, ::testing::Contains("C_Sign session=2 data=ptr/" + length + " signature=[64] -> CKR_OK length=64"));
}

// CK_RSA_PKCS_PSS_PARAMS is three CK_ULONGs: 24 bytes, 12 where CK_ULONG has
// 32 bits (Windows).
#ifdef _WIN32
#define PSS_PARAMETER "parameter=ptr/12"
#else
// A macro rather than a constant, because the rows below rely on adjacent string literals being
// joined, and that works with literals only.
#define PSS_PARAMETER "parameter=ptr/24"
#endif

// For rsa_pss the hash, the mask function and the salt length all follow from the data length: 32
// bytes give SHA-256 with a salt of 32, 48 give SHA-384 with 48, and 64 give SHA-512 with 64. The
// other mechanisms pass a NULL parameter. EdDSA is tried with no data and with 1000 bytes, since
// it signs the message itself and not a hash of fixed length.
INSTANTIATE_TEST_SUITE_P(
    Table, MechanismParameters,
    ::testing::Values(
        MechanismCase{"Rsa", Mechanism::rsa, 51,
                      "C_SignInit session=2 mechanism=CKM_RSA_PKCS parameter=NULL/0 key=2 -> CKR_OK"},
        MechanismCase{"Ecdsa", Mechanism::ecdsa, 32,
                      "C_SignInit session=2 mechanism=CKM_ECDSA parameter=NULL/0 key=2 -> CKR_OK"},
        MechanismCase{"RsaPssSha256", Mechanism::rsa_pss, 32,
                      "C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS " PSS_PARAMETER " hash=CKM_SHA256 "
                      "mgf=CKG_MGF1_SHA256 salt=32 key=2 -> CKR_OK"},
        MechanismCase{"RsaPssSha384", Mechanism::rsa_pss, 48,
                      "C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS " PSS_PARAMETER " hash=CKM_SHA384 "
                      "mgf=CKG_MGF1_SHA384 salt=48 key=2 -> CKR_OK"},
        MechanismCase{"RsaPssSha512", Mechanism::rsa_pss, 64,
                      "C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS " PSS_PARAMETER " hash=CKM_SHA512 "
                      "mgf=CKG_MGF1_SHA512 salt=64 key=2 -> CKR_OK"},
        MechanismCase{"EddsaEmpty", Mechanism::eddsa, 0,
                      "C_SignInit session=2 mechanism=CKM_EDDSA parameter=NULL/0 key=2 -> CKR_OK"},
        MechanismCase{"EddsaLong", Mechanism::eddsa, 1000,
                      "C_SignInit session=2 mechanism=CKM_EDDSA parameter=NULL/0 key=2 -> CKR_OK"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SignFlow, PssKeepsItsParameterThroughTheContextLogin) {
    FakeScenario scenario(token("always-authenticate=true"));
    // The 48 bytes select SHA-384, so the hash, the mask function and the salt in the expected
    // line all depend on this length.
    const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, common::base64_encode(Bytes(48, 1)), Mechanism::rsa_pss);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text;
    EXPECT_THAT(signing_calls(scenario),
                ::testing::Contains("C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS " PSS_PARAMETER " hash=CKM_SHA384 "
                                    "mgf=CKG_MGF1_SHA384 salt=48 key=2 -> CKR_OK"));
    EXPECT_THAT(signing_calls(scenario), ::testing::Contains("C_Login session=2 user=2 pin=ptr/4 -> CKR_OK"));
}

TEST(SignFlow, RsaPssDataOfNoHashLengthIsRefusedBeforeTheModule) {
    FakeScenario scenario(token());
    // The list closes in on each accepted length from both sides: 31 and 33 round 32, 47 and 49
    // round 48, 63 and 65 round 64. The rest lie further off, down to no data at all.
    for (const std::size_t length : {0, 1, 20, 28, 31, 33, 47, 49, 63, 65, 128}) {
        const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, common::base64_encode(Bytes(length, 7)), Mechanism::rsa_pss);
        ASSERT_FALSE(run.result.ok()) << length;
        EXPECT_EQ(run.result.error(), (Failure{FailureCode::bad_request, false,
                                                 "rsa-pss data must be a SHA-256, SHA-384 or SHA-512 hash"}))
            << length;
        // Like unreadable data, a wrong length is refused before the PIN is asked for.
        EXPECT_EQ(run.pin_reads, 0) << length;
    }
    // Unreadable Base64 is still that, whatever the mechanism.
    const SignRun run = sign(scenario, true, kFakeModuleDefaultPin, "QQ", Mechanism::rsa_pss);
    // The text is decoded before its length is looked at, so bad Base64 gets its own message and
    // not the one about hashes.
    EXPECT_EQ(run.result.error(), (Failure{FailureCode::bad_request, false, "unreadable data"}));
    // Has to stand before the loop below, whose requests do reach the module and fill the log.
    EXPECT_TRUE(scenario.log().empty());
    // The other mechanisms leave every length to the module.
    for (const Mechanism other : {Mechanism::rsa, Mechanism::ecdsa, Mechanism::eddsa})
        EXPECT_TRUE(sign(scenario, true, kFakeModuleDefaultPin, common::base64_encode(Bytes(33, 7)), other).result.ok());
}

// The library path plays no part once the module is open: signing with a
// per-operation login does not load the library again.
TEST(SignWithKey, APerOperationLoginNeedsNoSecondLoad) {
    FakeScenario scenario(token("always-authenticate=true signature=hex:0a0b0c"));
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    ASSERT_TRUE(module.ok());
    // Works on a copy, so the session object that open_module handed out keeps its real path. The
    // copied function list still points into the library that is already loaded.
    ModuleSession moved = *module.value();
    // No library lies under this path, so an attempt to load the module again through it would
    // fail and take the signature with it.
    moved.path = scenario.directory() + "/gone/libfakepkcs11.so";

    const p11::FunctionList &functions = moved.functions;
    CK_SESSION_HANDLE session = 0;
    // Without sign_flow the test has to prepare the session itself: open it, then log in, since
    // PKCS#11 shows private objects only to a logged-in user.
    ASSERT_TRUE(functions.open_session(1, CKF_SERIAL_SESSION, &session).ok());
    // Exactly four characters with no terminating zero; the length is passed beside the pointer.
    // The array is not const because C_Login takes a pointer to mutable bytes.
    CK_UTF8CHAR pin_bytes[] = {'1', '2', '3', '4'};
    ASSERT_TRUE(functions.login(session, CKU_USER, pin_bytes, 4).ok());
    // Stands in for the result of the certificate search and must agree with token(): slot 1, id
    // 01, and the value c0 de. The id is what leads to the private key.
    auto key = find_private_key(session, moved, CertificateLocation{1, Bytes{0x01}, Bytes{0xc0, 0xde}});
    ASSERT_TRUE(key.ok());
    // The key is marked always-authenticate, so sign_with_key has to log in once more after
    // C_SignInit and needs the PIN for it, although the session is logged in already.
    LoginPin pin = LoginPin::taking(common::SecretBuffer::copy_of(kFakeModuleDefaultPin));
    auto signature = sign_with_key(session, moved, key.value(), Mechanism::rsa, Bytes{1, 2, 3}, pin);
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(signature.value(), (Bytes{0x0a, 0x0b, 0x0c}));
    (void)functions.close_session(session);
}

// ---- a certificate without CKA_ID -------------------------------------------
// The fake module signs with the fixtures' keys, and OpenSSL reads their
// public parts, only in the POSIX builds: the Windows build has no OpenSSL.
#if P11BRIDGE_TESTS_HAVE_OPENSSL

Bytes fixture_bytes(const char *name) {
    // The string serves as a byte container here. Copying by iterators keeps zero bytes, which are
    // common in DER and would end a C string.
    const std::string text = test_support::fixture_file(name);
    return Bytes(text.begin(), text.end());
}

Bytes changed_at(Bytes bytes, std::size_t at) {
    // Flips the lowest bit of one byte in a copy, so the value differs while its length stays the
    // same. The position is not checked and must lie inside the data.
    bytes[at] ^= 0x01;
    return bytes;
}

// These constants are initialised in the order they are written, so each must stand after the ones
// it uses. That is why kEcInfo reads its certificate file itself: kEcCertificate comes further
// down and would still be empty at that point.
const Bytes kRsaCertificate = fixture_bytes("rsa-2048.der");
// This is the key the fake signs with, while the public-key-info and modulus attributes are what
// the key object shows. Rows combine them freely, so a key can sign correctly and yet show nothing
// about itself.
const std::string kRsaKey = "signing-key=file:rsa-2048-test-only.key.pem";
const std::string kEcKey = "signing-key=file:ec-p256-test-only.key.pem";
const std::string kRsaInfo = "public-key-info=hex:" + hex_of(test_support::public_key_info_of(kRsaCertificate));
const std::string kEcInfo = "public-key-info=hex:" + hex_of(test_support::public_key_info_of(fixture_bytes("ec-p256.der")));
const test_support::RsaPublicNumbers kRsaNumbers = test_support::rsa_public_numbers_of(kRsaCertificate);
const std::string kRsaModulus =
    "modulus=hex:" + hex_of(kRsaNumbers.modulus) + " public-exponent=hex:" + hex_of(kRsaNumbers.exponent);

const Bytes kEcCertificate = fixture_bytes("ec-p256.der");
// A P-256 subjectPublicKeyInfo ends in the uncompressed point, 65 bytes long: the format byte 04,
// then 32 bytes each for X and Y. The 04 41 written before it below is the header of the OCTET
// STRING, its tag and the length 65 in hex.
const Bytes kEcPublicKeyInfo = test_support::public_key_info_of(kEcCertificate);
// The point that ends the P-256 subjectPublicKeyInfo, as CKA_EC_POINT holds
// it (a DER OCTET STRING), and the curve as CKA_EC_PARAMS does.
const std::string kEcPoint = "ec-point=hex:0441" + hex_of(Bytes(kEcPublicKeyInfo.end() - 65, kEcPublicKeyInfo.end()));
// Index 0 is the format byte and X takes 1 to 32, so index 9 lies inside X. The header and length
// stay right, and only the comparison with the certificate's point can tell the two apart.
const std::string kOtherEcPoint =
    "ec-point=hex:0441" + hex_of(changed_at(Bytes(kEcPublicKeyInfo.end() - 65, kEcPublicKeyInfo.end()), 9));
const std::string kP256 = "ec-params=hex:06082a8648ce3d030107";
const std::string kP384 = "ec-params=hex:06052b81040022";

struct IdlessCase {
    const char *name;
    // Each entry becomes one private-key line. An empty string still adds a key, one that shows
    // nothing about itself, while an empty list would add none.
    std::vector<std::string> keys;  // the private keys' attributes
    // nullopt: a signature that verifies against the certificate; "" the
    // fake module's default signature; else the failure text.
    std::optional<std::string> outcome;
    // These last two members have defaults, so most rows leave them out. A row that sets ec
    // without further objects has to write {} for them, because the values go by position.
    std::vector<std::string> objects = {};  // further objects: "public-key id=..."
    bool ec = false;                        // the EC certificate (ecdsa) instead of the RSA one
};

void PrintTo(const IdlessCase &c, std::ostream *os) { *os << c.name; }

class CertificateWithoutId : public ::testing::TestWithParam<IdlessCase> {};

// Without an id every private key answers the search; a key that shows it
// belongs to another public key is no match, one that shows nothing is kept.
TEST_P(CertificateWithoutId, TheKeyMustNotBelongToAnotherPublicKey) {
    const IdlessCase &c = GetParam();
    // The certificate line carries no id, which is what sends the flow to all private keys on the
    // token instead of those with a matching id.
    std::string text = std::string("slot 1\n  serial \"S1\"\n  object certificate value=file:") +
                       (c.ec ? "ec-p256.der" : "rsa-2048.der") + "\n";
    for (const std::string &key : c.keys) text += "  object private-key hidden " + key + "\n";
    for (const std::string &object : c.objects) text += "  object " + object + "\n";
    FakeScenario scenario(text);
    scenario.apply_to_this_process();
    const std::string module = scenario.module_path();
    // The fake makes real signatures when a row gives it a key file, so the input must suit the
    // mechanism: 32 bytes, the size of a hash, for ECDSA, and for RSA a DigestInfo, because
    // CKM_RSA_PKCS pads but does not add one.
    const Bytes input = c.ec ? Bytes(32, 0x5a) : test_support::sha256_digest_info({'h', 'i'});
    const std::string data = common::base64_encode(input);
    const std::string cert = certificate_fingerprint(c.ec ? kEcCertificate : kRsaCertificate);
    SignRequest fields{module, "S1", "", cert, c.ec ? Mechanism::ecdsa : Mechanism::rsa, data, true};
    const auto result = sign_flow(fields, [] { return std::optional<common::SecretBuffer>(common::SecretBuffer::copy_of(kFakeModuleDefaultPin)); });
    // Only a signature that verifies proves that the right key was picked out of several. The
    // check uses the RSA certificate, so a row with ec set cannot ask for this outcome.
    if (!c.outcome) {
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_TRUE(test_support::verify_rsa_pkcs1(kRsaCertificate, input, *common::base64_decode(result.value())));
    } else if (c.outcome->empty()) {
        ASSERT_TRUE(result.ok()) << result.error().text;
        // A key without a key file signs with the fake's fixed bytes, which no certificate would
        // verify. Getting them back still shows that the key was kept and used.
        EXPECT_EQ(result.value(), kDefaultSignature);
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), (Failure{FailureCode::gone, false, *c.outcome}));
    }
}

// A key that contradicts the certificate is dropped, and exactly one must remain. In
// PairBeforeTheKind the key's own type fits the RSA certificate, but its pair shows an EC key, so
// none is left. In OwnPublicHalfBeforeThePair the key itself shows the right public half, and the
// same foreign pair is ignored. Two public keys with one id give no clear pair and say nothing, so
// the key stays. An empty id is not used to look for a pair; if it were, the EC public key in
// KeyWithAnEmptyId would rule the key out.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateWithoutId,
    ::testing::Values(
        IdlessCase{"OneKeyOfAnotherAlgorithm", {kEcKey + " " + kEcInfo}, "0 matching private keys"},
        IdlessCase{"OneKeyWithItsPublicKeyInfo", {kRsaKey + " " + kRsaInfo}, std::nullopt},
        IdlessCase{"OneKeyWithItsModulus", {kRsaKey + " " + kRsaModulus}, std::nullopt},
        IdlessCase{"OneKeyWithAnotherModulus",
                   {"modulus=hex:" + hex_of(changed_at(kRsaNumbers.modulus, 7))},
                   "0 matching private keys"},
        IdlessCase{"OneKeyWithAnotherExponent",
                   {"modulus=hex:" + hex_of(kRsaNumbers.modulus) + " public-exponent=hex:03"},
                   "0 matching private keys"},
        // Many cards keep one key and no ids, and show no public half.
        IdlessCase{"OneKeyThatShowsNothing", {""}, ""},
        IdlessCase{"OneKeyWithASensitivePublicHalf", {"public-key-info=sensitive modulus=sensitive"}, ""},
        IdlessCase{"TheOwnKeyAfterAnotherOne", {kEcKey + " " + kEcInfo, kRsaKey + " " + kRsaInfo}, std::nullopt},
        IdlessCase{"TheOwnKeyBeforeAnotherOne", {kRsaKey + " " + kRsaModulus, kEcKey + " " + kEcInfo},
                   std::nullopt},
        IdlessCase{"TwoKeysThatShowNothing", {"", ""}, "2 matching private keys"},
        IdlessCase{"TwoKeysOfOtherPublicKeys", {kEcKey + " " + kEcInfo, kEcInfo}, "0 matching private keys"},
        // A key that shows nothing itself is shown by its pair, the public
        // key object with its CKA_ID: CKA_PUBLIC_KEY_INFO, CKA_EC_POINT with
        // CKA_EC_PARAMS, or CKA_MODULUS with CKA_PUBLIC_EXPONENT.
        IdlessCase{"PairWithItsPublicKeyInfo", {kRsaKey + " id=hex:01"}, std::nullopt, {"public-key id=hex:01 " + kRsaInfo}},
        IdlessCase{"PairWithAnotherPublicKeyInfo", {"id=hex:01"}, "0 matching private keys",
                   {"public-key id=hex:01 " + kEcInfo}},
        IdlessCase{"PairWithItsModulus", {kRsaKey + " id=hex:01"}, std::nullopt, {"public-key id=hex:01 " + kRsaModulus}},
        IdlessCase{"PairWithAnotherModulus", {"id=hex:01"}, "0 matching private keys",
                   {"public-key id=hex:01 modulus=hex:" + hex_of(changed_at(kRsaNumbers.modulus, 7)) +
                    " public-exponent=hex:" + hex_of(kRsaNumbers.exponent)}},
        IdlessCase{"PairWithItsEcPoint", {"id=hex:01"}, "", {"public-key id=hex:01 " + kEcPoint + " " + kP256}, true},
        IdlessCase{"PairWithAnotherEcPoint", {"id=hex:01"}, "0 matching private keys",
                   {"public-key id=hex:01 " + kOtherEcPoint + " " + kP256}, true},
        IdlessCase{"PairWithAnEcPointForAnRsaCertificate", {"id=hex:01"}, "0 matching private keys",
                   {"public-key id=hex:01 " + kEcPoint + " " + kP256}},
        // The SoftHSM2 case: the certificate's own key is elsewhere,
        // the one key here is another's and only its pair says so.
        IdlessCase{"TheOwnKeyBesideOneShownByItsPair", {"id=hex:02", kRsaKey + " id=hex:01"}, std::nullopt,
                   {"public-key id=hex:02 " + kEcInfo}},
        // What the key shows of itself decides before its pair, and the pair
        // before its kind.
        IdlessCase{"OwnPublicHalfBeforeThePair", {kRsaKey + " id=hex:01 " + kRsaInfo}, std::nullopt,
                   {"public-key id=hex:01 " + kEcInfo}},
        IdlessCase{"PairBeforeTheKind", {"id=hex:01 key-type=rsa"}, "0 matching private keys",
                   {"public-key id=hex:01 " + kEcInfo}},
        // A key of another kind is never the certificate's.
        IdlessCase{"KeyOfAnotherType", {"key-type=ec"}, "0 matching private keys"},
        IdlessCase{"KeyWithACurveForAnRsaCertificate", {kP256}, "0 matching private keys"},
        IdlessCase{"KeyOnAnotherCurve", {"key-type=ec " + kP384}, "0 matching private keys", {}, true},
        IdlessCase{"KeyOfTheSameTypeShowsNothing", {"key-type=rsa"}, ""},
        IdlessCase{"KeyOnTheSameCurveShowsNothing", {"key-type=ec " + kP256}, "", {}, true},
        // Nothing shown: the key still counts.
        IdlessCase{"KeyWithAnIdAndNoPair", {"id=hex:01"}, ""},
        IdlessCase{"PairThatShowsNothing", {"id=hex:01"}, "", {"public-key id=hex:01"}},
        IdlessCase{"TwoPublicKeysWithTheKeysId", {"id=hex:01"}, "",
                   {"public-key id=hex:01 " + kEcInfo, "public-key id=hex:01 " + kEcInfo}},
        IdlessCase{"PublicKeyOfAnotherId", {"id=hex:01"}, "", {"public-key id=hex:02 " + kEcInfo}},
        IdlessCase{"KeyWithAnEmptyId", {"id=empty"}, "", {"public-key id=empty " + kEcInfo}}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace tokens
