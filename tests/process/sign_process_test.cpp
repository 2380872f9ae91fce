// A sign request as the host sends it, against the fake module: the request
// line and the PIN line in one write, every call the process makes on the
// module, the exact line it answers, and the PIN nowhere in what comes out.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/return_value_table.hpp"
#include "support/digests.hpp"
#if P11BRIDGE_TESTS_HAVE_OPENSSL
#include "support/signature_check.hpp"
#endif

namespace {

using test_support::base64_text;
using test_support::Bytes;
using test_support::expect_clean_exit;
using test_support::FakeScenario;
using test_support::fixture_file;
using test_support::fixture_fingerprint;
using test_support::HelperOptions;
using test_support::HelperRun;
using test_support::kPin;
using test_support::kWrongPin;
using test_support::pkcs11_error_text;
using test_support::response_line;
using test_support::run_helper;

constexpr unsigned long kPinIncorrect = 0xA0;  // CKR_PIN_INCORRECT

const Bytes kMessage{'p', '1', '1', 'b', 'r', 'i', 'd', 'g', 'e'};

// One token in slot 1: a certificate (handle 1), its private key shown only
// after login (handle 2) and its public key (handle 3).
std::string signing_token(const std::string &certificate_file, const std::string &key_attributes = "",
                          const std::string &token_lines = "") {
    return "slot 1\n  label \"Signing Token\"\n  serial \"SIGN0001\"\n  pin \"" + kPin + "\"\n" + token_lines +
           "  object certificate id=hex:01 value=file:" + certificate_file +
           "\n  object private-key id=hex:01 hidden " + key_attributes + "\n  object public-key id=hex:01\n";
}

struct SignRequest {
    std::string serial = "SIGN0001";
    std::string cert = fixture_fingerprint("rsa-2048.der");
    nlohmann::json mechanism = "rsa";  // a name, or its one-key object form
    std::string data = base64_text(test_support::sha256_digest_info(kMessage));
    bool pin = true;
};

std::string request_line(const FakeScenario &scenario, const SignRequest &request) {
    const nlohmann::json line{{"op", "sign"},          {"module", scenario.module_path()},
                              {"serial", request.serial},  {"label", ""},
                              {"cert", request.cert},  {"mechanism", request.mechanism},
                              {"data", request.data},  {"pin", request.pin}};
    return line.dump() + "\n";
}

// run_helper hands the whole input to the pipe in one write, so the request
// line and the PIN line reach the helper together, as most hosts send them.
HelperRun run_sign(const FakeScenario &scenario, const std::string &input) {
    HelperOptions options;
    options.environment = scenario.environment();
    return run_helper(input, options);
}

std::string log_text(const FakeScenario &scenario) {
    std::string text;
    for (const auto &line : scenario.log()) text += line + "\n";
    return text;
}

void expect_secret_kept(const HelperRun &run, const FakeScenario &scenario, const std::string &pin) {
    EXPECT_EQ(run.out.find(pin), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(pin), std::string::npos) << run.err;
    EXPECT_EQ(log_text(scenario).find(pin), std::string::npos);
}

// The location in slot 1 of signing_token(): its token information, then
// its certificates up to the one with the fingerprint.
std::vector<std::string> location_calls(std::size_t der_length) {
    const std::string length = std::to_string(der_length);
    return {
        "C_GetInterface name=NULL version=NULL flags=0x0 -> CKR_OK version=3.0",
        "C_Initialize args=ptr flags=0x2 mutexes=NULL,NULL,NULL,NULL reserved=NULL -> CKR_OK",
        "C_GetSlotList present=1 list=NULL -> CKR_OK count=1",
        "C_GetSlotList present=1 list=[1] -> CKR_OK count=1 slots=1",
        "C_GetTokenInfo slot=1 -> CKR_OK",
        "C_OpenSession slot=1 flags=0x4 application=NULL notify=NULL -> CKR_OK session=1",
        "C_FindObjectsInit session=1 template=CKA_CLASS=CKO_CERTIFICATE -> CKR_OK",
        "C_FindObjects session=1 max=10 -> CKR_OK count=1 objects=1",
        "C_FindObjectsFinal session=1 -> CKR_OK",
        "C_GetAttributeValue session=1 object=1 template=CKA_VALUE:NULL/0,CKA_ID:NULL/0 -> CKR_OK lengths=" + length +
            ",1",
        "C_GetAttributeValue session=1 object=1 template=CKA_VALUE:ptr/" + length + ",CKA_ID:ptr/1 -> CKR_OK lengths=" +
            length + ",1",
        // No key search: the key is looked for after the login.
        "C_CloseSession session=1 -> CKR_OK",
    };
}

std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// What the fake module signs with for signature=length:N.
std::string counting_signature(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i);
    return base64_text(bytes);
}

TEST(SignProcess, PlainSignatureCallByCall) {
    const FakeScenario scenario(signing_token("rsa-2048.der", "signature=length:256"));
    const HelperRun run = run_sign(scenario, request_line(scenario, {}) + kPin + "\n");

    EXPECT_EQ(response_line(run), R"({"signature":")" + counting_signature(256) + "\"}");
    expect_clean_exit(run);
    expect_secret_kept(run, scenario, kPin);
    EXPECT_EQ(scenario.log(),
              concatenated(location_calls(fixture_file("rsa-2048.der").size()),
                           {
                               "C_OpenSession slot=1 flags=0x4 application=NULL notify=NULL -> CKR_OK session=2",
                               "C_Logout session=2 -> CKR_USER_NOT_LOGGED_IN",
                               "C_Login session=2 user=1 pin=ptr/8 -> CKR_OK",
                               "C_FindObjectsInit session=2 template=CKA_CLASS=CKO_PRIVATE_KEY,CKA_ID=01 -> CKR_OK",
                               "C_FindObjects session=2 max=10 -> CKR_OK count=1 objects=2",
                               "C_FindObjectsFinal session=2 -> CKR_OK",
                               "C_GetAttributeValue session=2 object=2 template=CKA_ALWAYS_AUTHENTICATE:ptr/1 -> "
                               "CKR_ATTRIBUTE_TYPE_INVALID lengths=unavailable",
                               "C_SignInit session=2 mechanism=CKM_RSA_PKCS parameter=NULL/0 key=2 -> CKR_OK",
                               "C_Sign session=2 data=ptr/51 signature=NULL -> CKR_OK length=256",
                               "C_Sign session=2 data=ptr/51 signature=[256] -> CKR_OK length=256",
                               "C_Logout session=2 -> CKR_OK",
                               "C_CloseSession session=2 -> CKR_OK",
                           }));
}

TEST(SignProcess, AlwaysAuthenticateLogsInBetweenSignInitAndSign) {
    const FakeScenario scenario(signing_token("ec-p256.der", "always-authenticate=true"));
    SignRequest request;
    request.cert = fixture_fingerprint("ec-p256.der");
    request.mechanism = "ecdsa";
    request.data = base64_text(test_support::sha256_of(kMessage));
    const HelperRun run = run_sign(scenario, request_line(scenario, request) + kPin + "\n");

    EXPECT_EQ(response_line(run), R"({"signature":")" + counting_signature(64) + "\"}");
    expect_clean_exit(run);
    expect_secret_kept(run, scenario, kPin);
    // The flow is the plain one above up to C_SignInit; what differs is the
    // context-specific login before the signature, and the signature going
    // through the list the module was opened with (no second
    // C_GetFunctionList).
    const auto log = scenario.log();
    const auto init = std::find(log.begin(), log.end(),
                                "C_SignInit session=2 mechanism=CKM_ECDSA parameter=NULL/0 key=2 -> CKR_OK");
    ASSERT_NE(init, log.end());
    EXPECT_EQ(std::vector<std::string>(init + 1, log.end()),
              (std::vector<std::string>{
                  "C_Login session=2 user=2 pin=ptr/8 -> CKR_OK",
                  "C_Sign session=2 data=ptr/32 signature=NULL -> CKR_OK length=64",
                  "C_Sign session=2 data=ptr/32 signature=[64] -> CKR_OK length=64",
                  "C_Logout session=2 -> CKR_OK",
                  "C_CloseSession session=2 -> CKR_OK",
              }));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &l) { return l.rfind("C_GetFunctionList", 0) == 0; }),
              0);
}

TEST(SignProcess, APinLineAfterARequestWithoutPinIsNotRead) {
    // The reader takes the PIN itself, so a login without one succeeds; had
    // the helper read the line, C_Login would have been given its 8 bytes.
    const std::string pin_pad =
        "  flags CKF_TOKEN_INITIALIZED|CKF_LOGIN_REQUIRED|CKF_USER_PIN_INITIALIZED|CKF_PROTECTED_AUTHENTICATION_PATH\n";
    SignRequest request;
    request.pin = false;
    const FakeScenario alone(signing_token("rsa-2048.der", "", pin_pad));
    const FakeScenario followed(signing_token("rsa-2048.der", "", pin_pad));
    const HelperRun run_alone = run_sign(alone, request_line(alone, request));
    const HelperRun run_followed = run_sign(followed, request_line(followed, request) + kPin + "\n");

    EXPECT_EQ(response_line(run_followed), response_line(run_alone));
    EXPECT_EQ(response_line(run_followed), R"({"signature":")" + counting_signature(64) + "\"}");
    expect_clean_exit(run_alone);
    expect_clean_exit(run_followed);
    expect_secret_kept(run_followed, followed, kPin);
    // Each copy of the module has its own path, but the logs do not name it.
    EXPECT_EQ(followed.log(), alone.log());
    const auto calls = followed.log();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login session=2 user=1 pin=NULL/0 -> CKR_OK"), 1);
}

struct FailureCase {
    const char *name;
    std::string scenario;
    SignRequest request;
    std::string after_request;  // what follows the request line on stdin
    std::string response;
    std::vector<std::string> calls;  // function names in the module's log
};

std::string failure(const std::string &code, bool last_try, const std::string &text) {
    return R"({"failed":{"code":")" + code + R"(","last_try":)" + (last_try ? "true" : "false") + R"(,"text":")" +
           text + "\"}}";
}

SignRequest with_data(std::string data) {
    SignRequest request;
    request.data = std::move(data);
    return request;
}

SignRequest rsa_pss_over(std::size_t length) {
    SignRequest request = with_data(base64_text(Bytes(length, 0x42)));
    request.mechanism = "rsa-pss";
    return request;
}

std::vector<std::string> location_names() {
    std::vector<std::string> names;
    for (const auto &line : location_calls(0)) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

const std::string kFinalTryFlags =
    "  flags CKF_TOKEN_INITIALIZED|CKF_LOGIN_REQUIRED|CKF_USER_PIN_INITIALIZED|CKF_USER_PIN_FINAL_TRY\n";

TEST(SignProcess, FailuresAreAnsweredAsOneFullLine) {
    const std::string token = signing_token("rsa-2048.der");
    const std::string unreadable_data = failure("bad_request", false, "unreadable data");
    const std::string no_pin_line = failure("bad_request", false, "no PIN line");
    const std::string rsa_pss_length =
        failure("bad_request", false, "rsa-pss data must be a SHA-256, SHA-384 or SHA-512 hash");
    SignRequest upper_case_cert;
    for (char &c : upper_case_cert.cert) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const FailureCase cases[] = {
        // Failures made before the module is touched: the library is not even
        // loaded, so its log stays empty, and the PIN line stays unread.
        {"unpadded data", token, with_data("QQ"), kPin + "\n", unreadable_data, {}},
        {"data with a line break", token, with_data("AAEC\nAAEC"), kPin + "\n", unreadable_data, {}},
        {"no PIN line at all", token, {}, "", no_pin_line, {}},
        // rsa-pss takes a SHA-256, SHA-384 or SHA-512 hash and nothing else.
        {"rsa-pss over 31 bytes", token, rsa_pss_over(31), kPin + "\n", rsa_pss_length, {}},
        {"rsa-pss over 33 bytes", token, rsa_pss_over(33), kPin + "\n", rsa_pss_length, {}},
        {"rsa-pss over nothing", token, rsa_pss_over(0), kPin + "\n", rsa_pss_length, {}},
        {"rsa-pss over a SHA-1 hash", token, rsa_pss_over(20), kPin + "\n", rsa_pss_length, {}},
        {"PIN line without its line feed", token, {}, kPin, no_pin_line, {}},
        {"PIN line of 1 024 bytes and a line feed", token, {}, std::string(1024, 'P') + "\n", no_pin_line, {}},
        {"PIN line that is not UTF-8", token, {}, kPin + "\xff\n", no_pin_line, {}},
        {"module refuses its interface", "fail C_GetInterface rv=CKR_GENERAL_ERROR\n" + token, {}, kPin + "\n",
         failure("module", false,
                 pkcs11_error_text("GetInterface", 0x5)),
         {"C_GetInterface"}},
        // Fingerprints compare exactly: upper case names no certificate.
        {"unknown fingerprint", token, upper_case_cert, kPin + "\n",
         failure("gone", false, "no token holds this certificate"), location_names()},
        {"token pulled out while signing", "fail C_Sign call=2 rv=CKR_DEVICE_REMOVED\n" + token, {}, kPin + "\n",
         failure("gone", false,
                 pkcs11_error_text("Sign", 0x32)),
         concatenated(location_names(),
                      {"C_OpenSession", "C_Logout", "C_Login", "C_FindObjectsInit", "C_FindObjects",
                       "C_FindObjectsFinal", "C_GetAttributeValue", "C_SignInit", "C_Sign", "C_Sign",
                       "C_GetTokenInfo", "C_Logout", "C_CloseSession"})},
        // The flags read after the failed login say this was the last try.
        {"wrong PIN on the final try", signing_token("rsa-2048.der", "", kFinalTryFlags), {}, kWrongPin + "\n",
         failure("wrong_pin", true, pkcs11_error_text("Login", kPinIncorrect)),
         concatenated(location_names(),
                      {"C_OpenSession", "C_Logout", "C_Login", "C_Logout", "C_GetTokenInfo", "C_CloseSession"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const FakeScenario scenario(c.scenario);
        const HelperRun run = run_sign(scenario, request_line(scenario, c.request) + c.after_request);
        EXPECT_EQ(response_line(run), c.response);
        expect_clean_exit(run);
        EXPECT_EQ(scenario.calls(), c.calls);
        expect_secret_kept(run, scenario, kPin);
        expect_secret_kept(run, scenario, kWrongPin);
    }
}

// The fixture keys sign only where the fake module is built with OpenSSL,
// which the Windows build is not.
#if P11BRIDGE_TESTS_HAVE_OPENSSL
// The fixture token with an RSA and an Ed25519 key, both signing for real:
// each new mechanism in each of its forms reaches C_SignInit with its
// parameter, and the signature that comes back verifies against the
// certificate.
TEST(SignProcess, RsaPssAndEddsaInEveryFormCallByCall) {
    struct Case {
        const char *name;
        nlohmann::json mechanism;
        const char *certificate;
        std::size_t data_length;
        std::string sign_init;
        std::size_t signature_length;
    };
    const std::string pss256 =
        "C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS parameter=ptr/24 hash=CKM_SHA256 mgf=CKG_MGF1_SHA256 "
        "salt=32 key=2 -> CKR_OK";
    const std::string eddsa = "C_SignInit session=2 mechanism=CKM_EDDSA parameter=NULL/0 key=5 -> CKR_OK";
    const Case cases[] = {
        {"rsa-pss", "rsa-pss", "rsa-2048.der", 32, pss256, 256},
        {"rsa-pss null", {{"rsa-pss", nullptr}}, "rsa-2048.der", 32, pss256, 256},
        {"rsa-pss empty object", {{"rsa-pss", nlohmann::json::object()}}, "rsa-2048.der", 32, pss256, 256},
        {"rsa-pss SHA-384", "rsa-pss", "rsa-2048.der", 48,
         "C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS parameter=ptr/24 hash=CKM_SHA384 mgf=CKG_MGF1_SHA384 "
         "salt=48 key=2 -> CKR_OK",
         256},
        {"rsa-pss SHA-512", "rsa-pss", "rsa-2048.der", 64,
         "C_SignInit session=2 mechanism=CKM_RSA_PKCS_PSS parameter=ptr/24 hash=CKM_SHA512 mgf=CKG_MGF1_SHA512 "
         "salt=64 key=2 -> CKR_OK",
         256},
        {"eddsa", "eddsa", "ed25519.der", 1000, eddsa, 64},
        {"eddsa null", {{"eddsa", nullptr}}, "ed25519.der", 0, eddsa, 64},
        {"eddsa empty object", {{"eddsa", nlohmann::json::object()}}, "ed25519.der", 1, eddsa, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FakeScenario scenario = FakeScenario::fixture("rsa-and-ed25519");
        SignRequest request = with_data(base64_text(Bytes(c.data_length, 0x42)));
        request.serial = "FAKE0015";
        request.cert = fixture_fingerprint(c.certificate);
        request.mechanism = c.mechanism;
        const HelperRun run = run_sign(scenario, request_line(scenario, request) + "1234\n");
        const auto response = nlohmann::json::parse(response_line(run));
        ASSERT_TRUE(response.contains("signature")) << response.dump();
        const Bytes signature = test_support::bytes_of_base64(response.at("signature"));
        EXPECT_EQ(signature.size(), c.signature_length);
        const std::string der = fixture_file(c.certificate);
        const Bytes certificate(der.begin(), der.end());
        const Bytes signed_bytes(c.data_length, 0x42);
        EXPECT_TRUE(c.signature_length == 64 ? test_support::verify_eddsa(certificate, signed_bytes, signature)
                                             : test_support::verify_rsa_pss(certificate, signed_bytes, signature));
        expect_clean_exit(run);
        const auto log = scenario.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), c.sign_init), 1) << log_text(scenario);
        const std::string data = "data=ptr/" + std::to_string(c.data_length) + " ";
        for (const auto &line : log) {
            if (line.rfind("C_Sign ", 0) == 0) {
                EXPECT_NE(line.find(data), std::string::npos) << line;
            }
        }
    }
}
#endif

}  // namespace
