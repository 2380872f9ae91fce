// SoftHSM2 behind the helper: a throwaway token store with keys and
// certificates made by OpenSSL and imported by pkcs11-tool, listed and used
// for signing through the binary, each answer checked against what
// pkcs11-tool and OpenSSL say independently.

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/signature_check.hpp"
#include "support/softhsm.hpp"

namespace {

using test_support::bytes_of_base64;
using test_support::base64_text;
using test_support::Bytes;
using test_support::expect_clean_exit;
using test_support::HelperOptions;
using test_support::HelperRun;
using test_support::hex_of;
using test_support::ImportedKey;
using test_support::KeyKind;
using test_support::KeyOptions;
using test_support::kPin;
using test_support::kWrongPin;
using test_support::response_line;
using test_support::run_helper;
using test_support::SlotListing;
using test_support::SoftHsm;
using nlohmann::json;

void expect_pins_kept(const HelperRun &run) {
    for (const std::string &pin : {kPin, kWrongPin}) {
        EXPECT_EQ(run.out.find(pin), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(pin), std::string::npos) << run.err;
    }
}

HelperRun run_on(const SoftHsm &store, const std::string &input) {
    HelperOptions options;
    options.environment = store.environment();
    return run_helper(input, options);
}

json response_of(const HelperRun &run) { return json::parse(response_line(run)); }

// ---------------------------------------------------------------------------
// tokens

std::multiset<Bytes> certificates_of(const std::vector<ImportedKey> &keys) {
    std::multiset<Bytes> der;
    for (const auto &key : keys) der.insert(key.certificate_der);
    return der;
}

// Two initialised tokens: on one every key has a public key object beside its
// private key, on the other there are private keys and certificates only.
// SoftHSM2 shows private keys only to a logged-in user, so the second token
// shows no key at all to the helper's reading.
class SoftHsmTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        store = std::make_unique<SoftHsm>();
        store->init_token("Keys Visible", kPin);
        store->init_token("Keys Hidden", kPin);
        KeyOptions rsa;
        rsa.id_hex = "01";
        rsa.label = "rsa";
        KeyOptions ec;
        ec.id_hex = "02";
        ec.label = "ec";
        visible_keys = {store->add_key("Keys Visible", KeyKind::Rsa2048, rsa, kPin),
                        store->add_key("Keys Visible", KeyKind::EcP256, ec, kPin)};
        rsa.public_key = false;
        ec.public_key = false;
        hidden_keys = {store->add_key("Keys Hidden", KeyKind::Rsa2048, rsa, kPin),
                       store->add_key("Keys Hidden", KeyKind::EcP256, ec, kPin)};
        slots = store->list_slots();
        run = run_on(*store, R"({"op":"tokens","module":")" + SoftHsm::module_path() + "\"}\n");
        ready = true;
    }
    static void TearDownTestSuite() { store.reset(); }
    void SetUp() override { ASSERT_TRUE(ready) << "the token store could not be made"; }

    static json listed_tokens() { return response_of(run).at("tokens"); }

    static inline std::unique_ptr<SoftHsm> store;
    static inline std::vector<ImportedKey> visible_keys;
    static inline std::vector<ImportedKey> hidden_keys;
    static inline std::vector<SlotListing> slots;
    static inline HelperRun run;
    static inline bool ready = false;
};

TEST_F(SoftHsmTokens, TextsAreWhatPkcs11ToolReportsInTheModulesOrder) {
    expect_clean_exit(run);
    std::vector<SlotListing> initialised;
    std::copy_if(slots.begin(), slots.end(), std::back_inserter(initialised),
                 [](const SlotListing &slot) { return slot.initialised; });
    ASSERT_EQ(initialised.size(), 2u);
    const json tokens = listed_tokens();
    ASSERT_EQ(tokens.size(), initialised.size()) << tokens.dump();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(initialised[i].label);
        EXPECT_EQ(tokens[i].at("label"), initialised[i].label);
        EXPECT_EQ(tokens[i].at("serial"), initialised[i].serial);
        EXPECT_EQ(tokens[i].at("manufacturer"), initialised[i].manufacturer);
        EXPECT_EQ(tokens[i].at("model"), initialised[i].model);
        EXPECT_EQ(tokens[i].at("manufacturer"), "SoftHSM project");
        EXPECT_EQ(tokens[i].at("model"), "SoftHSM v2");
        EXPECT_EQ(tokens[i].at("serial").get<std::string>().size(), 16u);
        EXPECT_EQ(tokens[i].at("pin_pad"), false);
    }
}

TEST_F(SoftHsmTokens, CertificatesAreTheImportedDerMarkedByTheVisibleKeys) {
    struct Expected {
        std::string label;
        const std::vector<ImportedKey> *keys;
        bool keys_visible;  // and so every has_key
    };
    const Expected expected[] = {{"Keys Visible", &visible_keys, true}, {"Keys Hidden", &hidden_keys, false}};
    const json tokens = listed_tokens();
    for (const auto &e : expected) {
        SCOPED_TRACE(e.label);
        const auto token = std::find_if(tokens.begin(), tokens.end(),
                                        [&](const json &t) { return t.at("label") == e.label; });
        ASSERT_NE(token, tokens.end());
        EXPECT_EQ(token->at("keys_visible"), e.keys_visible);
        std::multiset<Bytes> listed;
        for (const json &certificate : token->at("certificates")) {
            const std::string der = certificate.at("der");
            listed.insert(bytes_of_base64(der));
            EXPECT_EQ(certificate.at("has_key"), e.keys_visible) << der;
        }
        // SoftHSM2 hands objects out in no particular order.
        EXPECT_EQ(listed, certificates_of(*e.keys));
    }
}

TEST_F(SoftHsmTokens, TheUninitialisedSpareSlotIsPassedOver) {
    // SoftHSM2 keeps one slot with an uninitialised token for the next
    // --init-token. It counts as holding a token, and C_GetTokenInfo on it
    // works (with blank texts), but C_OpenSession is refused with
    // CKR_TOKEN_NOT_RECOGNIZED; a slot whose read-only session cannot be
    // opened cannot be read, and a slot that cannot be read is left out of
    // the list without a word.
    std::vector<SlotListing> spare;
    std::copy_if(slots.begin(), slots.end(), std::back_inserter(spare),
                 [](const SlotListing &slot) { return !slot.initialised; });
    ASSERT_EQ(spare.size(), 1u);
    const auto refused = test_support::try_command(
        "pkcs11-tool --module '" + SoftHsm::module_path() + "' --slot " + std::to_string(spare[0].id) + " -O",
        store->environment());
    EXPECT_NE(refused.exit_status, 0);
    EXPECT_NE(refused.output.find("C_OpenSession failed: rv = CKR_TOKEN_NOT_RECOGNIZED"), std::string::npos)
        << refused.output;

    const json tokens = listed_tokens();
    EXPECT_EQ(tokens.size(), slots.size() - 1);
    for (const json &token : tokens) {
        EXPECT_NE(token.at("label"), "");
        EXPECT_NE(token.at("serial"), "");
    }
    expect_clean_exit(run);
}

// ---------------------------------------------------------------------------
// sign

const Bytes kMessage{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 'S', 'o', 'f', 't', 'H', 'S', 'M'};

// One token; each kind of key is made the first time a test asks for it and
// then kept for the rest of the program, since RSA 4096 takes seconds.
class SoftHsmSigning : public ::testing::Test {
protected:
    static constexpr const char *kTokenLabel = "Signing";

    // Both suites below share the store, and it lives until the program ends.
    static void SetUpTestSuite() {
        if (store) return;
        auto made = std::make_unique<SoftHsm>();
        made->init_token(kTokenLabel, kPin);
        for (const SlotListing &slot : made->list_slots())
            if (slot.label == kTokenLabel) serial = slot.serial;
        if (!serial.empty()) store = std::move(made);
    }
    void SetUp() override { ASSERT_TRUE(store) << "the token store could not be made"; }

    static std::string id_of(KeyKind kind, bool always_authenticate) {
        static const char digits[] = "0123456789abcdef";
        return {'a', digits[static_cast<int>(kind) * 2 + (always_authenticate ? 1 : 0)]};
    }

    static const ImportedKey &key(KeyKind kind, bool always_authenticate = false) {
        const std::string id = id_of(kind, always_authenticate);
        auto found = keys.find(id);
        if (found == keys.end()) {
            KeyOptions options;
            options.id_hex = id;
            options.label = "key-" + id;
            options.always_authenticate = always_authenticate;
            found = keys.emplace(id, store->add_key(kTokenLabel, kind, options, kPin)).first;
        }
        return found->second;
    }

    struct Request {
        std::string cert;
        std::string mechanism;
        Bytes data;
        bool pin = true;
    };

    // The request line, with its line feed.
    static std::string request_line(const Request &request) {
        const json line{{"op", "sign"},
                        {"module", SoftHsm::module_path()},
                        {"serial", serial},
                        {"label", kTokenLabel},
                        {"cert", request.cert},
                        {"mechanism", request.mechanism},
                        {"data", base64_text(request.data)},
                        {"pin", request.pin}};
        return line.dump() + "\n";
    }

    // The request line, then the PIN line when `pin` is true, in one write.
    static HelperRun sign(const Request &request, const std::string &pin_line = kPin) {
        return run_on(*store, request_line(request) + (request.pin ? pin_line + "\n" : ""));
    }

    // The signature bytes of a signature response; fails the test otherwise.
    static Bytes signature_of(const HelperRun &run) {
        const json response = response_of(run);
        EXPECT_EQ(response.size(), 1u) << response.dump();
        if (!response.contains("signature")) {
            ADD_FAILURE() << response.dump();
            return {};
        }
        const std::string text = response.at("signature");
        const Bytes signature = bytes_of_base64(text);
        EXPECT_EQ(base64_text(signature), text) << "not canonical Base64";
        return signature;
    }

    static inline std::unique_ptr<SoftHsm> store;
    static inline std::string serial;
    static inline std::map<std::string, ImportedKey> keys;  // by CKA_ID
};

struct SignatureCase {
    const char *name;
    KeyKind kind;
    const char *mechanism;
    std::function<Bytes(const Bytes &)> input;  // what the host makes of the message
    std::size_t signature_length;
};

void PrintTo(const SignatureCase &c, std::ostream *os) { *os << c.name; }

class SoftHsmSignatures : public SoftHsmSigning, public ::testing::WithParamInterface<SignatureCase> {};

bool verifies(const std::string &mechanism, const ImportedKey &key, const Bytes &input, const Bytes &signature) {
    if (mechanism == "rsa") return test_support::verify_rsa_pkcs1(key.certificate_der, input, signature);
    if (mechanism == "rsa-pss") return test_support::verify_rsa_pss(key.certificate_der, input, signature);
    if (mechanism == "eddsa") return test_support::verify_eddsa(key.certificate_der, input, signature);
    return test_support::verify_ecdsa_raw(key.certificate_der, input, signature);
}

// A message of `length` bytes that is not all one value.
Bytes message_of(std::size_t length) {
    Bytes message(length);
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<unsigned char>(i * 7 + 3);
    return message;
}

// The EdDSA cases sign messages of a fixed length rather than kMessage.
std::function<Bytes(const Bytes &)> message_of_length(std::size_t length) {
    return [length](const Bytes &) { return message_of(length); };
}

TEST_P(SoftHsmSignatures, VerifyAgainstTheCertificate) {
    const SignatureCase &c = GetParam();
    const ImportedKey &signer = key(c.kind);
    const Bytes input = c.input(kMessage);
    const HelperRun run = sign({signer.fingerprint, c.mechanism, input});
    expect_clean_exit(run);
    expect_pins_kept(run);
    const Bytes signature = signature_of(run);
    EXPECT_EQ(signature.size(), c.signature_length);
    EXPECT_TRUE(verifies(c.mechanism, signer, input, signature));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SoftHsmSignatures,
    ::testing::Values(SignatureCase{"Rsa2048", KeyKind::Rsa2048, "rsa", test_support::sha256_digest_info, 256},
                      SignatureCase{"Rsa4096", KeyKind::Rsa4096, "rsa", test_support::sha256_digest_info, 512},
                      SignatureCase{"EcP256", KeyKind::EcP256, "ecdsa", test_support::sha256_of, 64},
                      SignatureCase{"EcP384Sha256", KeyKind::EcP384, "ecdsa", test_support::sha256_of, 96},
                      SignatureCase{"EcP384Sha384", KeyKind::EcP384, "ecdsa", test_support::sha384_of, 96},
                      SignatureCase{"Rsa2048PssSha256", KeyKind::Rsa2048, "rsa-pss", test_support::sha256_of, 256},
                      SignatureCase{"Rsa2048PssSha384", KeyKind::Rsa2048, "rsa-pss", test_support::sha384_of, 256},
                      SignatureCase{"Rsa2048PssSha512", KeyKind::Rsa2048, "rsa-pss", test_support::sha512_of, 256},
                      SignatureCase{"Rsa4096PssSha256", KeyKind::Rsa4096, "rsa-pss", test_support::sha256_of, 512},
                      SignatureCase{"Rsa4096PssSha384", KeyKind::Rsa4096, "rsa-pss", test_support::sha384_of, 512},
                      SignatureCase{"Rsa4096PssSha512", KeyKind::Rsa4096, "rsa-pss", test_support::sha512_of, 512},
                      SignatureCase{"Ed25519Empty", KeyKind::Ed25519, "eddsa", message_of_length(0), 64},
                      SignatureCase{"Ed25519OneByte", KeyKind::Ed25519, "eddsa", message_of_length(1), 64},
                      SignatureCase{"Ed25519ThousandBytes", KeyKind::Ed25519, "eddsa", message_of_length(1000), 64}),
    [](const auto &info) { return std::string(info.param.name); });

// The private key's block in pkcs11-tool -O output, found by its CKA_ID.
std::string private_key_listing(const std::string &objects, const std::string &id_hex) {
    std::istringstream lines(objects);
    std::string line, block;
    bool in_private_key = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            if (in_private_key && block.find("ID:         " + id_hex + "\n") != std::string::npos) return block;
            in_private_key = line.rfind("Private Key Object", 0) == 0;
            block.clear();
        }
        block += line + "\n";
    }
    return in_private_key && block.find("ID:         " + id_hex + "\n") != std::string::npos ? block : "";
}

TEST_F(SoftHsmSigning, AnAlwaysAuthenticateKeySignsThroughTheContextLogin) {
    const ImportedKey &signer = key(KeyKind::EcP256, true);
    const std::string objects = store->pkcs11_tool("--token-label '" + std::string(kTokenLabel) +
                                                   "' --login --pin '" + kPin + "' -O --type privkey");
    // SoftHSM2 refuses C_Sign on such a key (CKR_USER_NOT_LOGGED_IN) unless
    // a CKU_CONTEXT_SPECIFIC login follows C_SignInit, so a signature that
    // verifies shows that the helper took that path.
    EXPECT_NE(private_key_listing(objects, id_of(KeyKind::EcP256, true)).find("always authenticate"), std::string::npos) << objects;

    const Bytes input = test_support::sha256_of(kMessage);
    const HelperRun run = sign({signer.fingerprint, "ecdsa", input});
    expect_clean_exit(run);
    expect_pins_kept(run);
    EXPECT_TRUE(test_support::verify_ecdsa_raw(signer.certificate_der, input, signature_of(run)));
}

TEST_F(SoftHsmSigning, FailuresAreAnsweredAsOneFullLine) {
    const ImportedKey &signer = key(KeyKind::EcP256);
    const Bytes digest = test_support::sha256_of(kMessage);
    std::string upper_case = signer.fingerprint;
    for (char &c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char *name;
        Request request;
        std::string pin_line;
        std::string response;
    };
    const Case cases[] = {
        // SoftHSM2 keeps no count of failed logins, so it never reports a
        // final try.
        {"wrong PIN", {signer.fingerprint, "ecdsa", digest}, kWrongPin,
         R"({"failed":{"code":"wrong_pin","last_try":false,"text":"Function::Login: PKCS11 error: The specified )"
         R"(PIN is incorrect, i.e., does not match the PIN stored on the token.  More generally-- when )"
         R"(authentication to the token involves something other than a PIN-- the attempt to authenticate the )"
         R"(user has failed."}})"},
        {"unknown fingerprint", {hex_of(digest), "ecdsa", digest}, kPin,
         R"({"failed":{"code":"gone","last_try":false,"text":"no token holds this certificate"}})"},
        {"fingerprint in upper case", {upper_case, "ecdsa", digest}, kPin,
         R"({"failed":{"code":"gone","last_try":false,"text":"no token holds this certificate"}})"},
        // Without a PIN line the login passes a NULL PIN, which SoftHSM2
        // (having no reader of its own) rejects with CKR_ARGUMENTS_BAD: one
        // of the return values that classify as `other`.
        {"no PIN for a token that needs one", {signer.fingerprint, "ecdsa", digest, false}, "",
         R"({"failed":{"code":"other","last_try":false,"text":"Function::Login: PKCS11 error: This is a rather )"
         R"(generic error code which indicates that the arguments supplied to the Cryptoki function were in )"
         R"(some way not appropriate."}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HelperRun run = sign(c.request, c.pin_line);
        EXPECT_EQ(response_line(run), c.response);
        expect_clean_exit(run);
        expect_pins_kept(run);
    }
    // A wrong PIN does not spoil the token for the right one.
    EXPECT_TRUE(test_support::verify_ecdsa_raw(signer.certificate_der, digest,
                                               signature_of(sign({signer.fingerprint, "ecdsa", digest}))));
}

TEST_F(SoftHsmSigning, EddsaSignsTheLargestMessageThatFitsTheRequestLine) {
    const ImportedKey &signer = key(KeyKind::Ed25519);
    // The request line holds at most 65 535 bytes before its line feed; the
    // message's Base64 takes 4 characters for every 3 bytes.
    const std::size_t room = 65535 - (request_line({signer.fingerprint, "eddsa", {}}).size() - 1);
    const Bytes largest = message_of(room / 4 * 3);
    ASSERT_LE(request_line({signer.fingerprint, "eddsa", largest}).size(), 65536u);

    const HelperRun run = sign({signer.fingerprint, "eddsa", largest});
    expect_clean_exit(run);
    const Bytes signature = signature_of(run);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(test_support::verify_eddsa(signer.certificate_der, largest, signature));

    // One byte more makes four more characters, beyond the line's limit.
    Bytes too_large = largest;
    too_large.push_back(0);
    EXPECT_GT(request_line({signer.fingerprint, "eddsa", too_large}).size(), 65536u);
    EXPECT_EQ(response_line(sign({signer.fingerprint, "eddsa", too_large})),
              R"({"failed":{"code":"bad_request","last_try":false,"text":"no request"}})");
}

// Whether a key takes a mechanism is the module's to say; what it says is
// classified like any other answer. SoftHSM2 takes C_SignInit with a
// mechanism of the wrong family and fails the C_Sign that asks for the
// length with CKR_GENERAL_ERROR. With CKM_RSA_PKCS_PSS on an EC or Ed25519
// key SoftHSM2 2.6 crashes in C_Sign (pkcs11-tool too) while 2.7 refuses the
// key with CKR_KEY_TYPE_INCONSISTENT: either way the host gets its one line,
// and the test says which the installed release gave.
TEST_F(SoftHsmSigning, AMechanismTheKeyDoesNotTakeIsTheModulesAnswer) {
    const Bytes digest = test_support::sha256_of(kMessage);
    const std::string general_error =
        R"({"failed":{"code":"device_error","last_try":false,"text":"Function::Sign: PKCS11 error: Some horrible, )"
        R"(unrecoverable error has occurred.  In the worst case, it is possible that the function only partially )"
        R"(succeeded, and that the computer and/or token is in an inconsistent state."}})";
    // The signal's name is the system's to choose.
    const std::regex crashed(
        R"(\{"failed":\{"code":"module","last_try":false,"text":"the module crashed \(SIG[A-Z0-9]+\) during C_Sign"\}\})");
    const std::regex refused(
        R"(\{"failed":\{"code":"key_cannot_sign","last_try":false,"text":"Function::Sign(Init)?: PKCS11 error: )"
        R"(The specified key is not the correct type of key to use with the specified mechanism\.  This return )"
        R"(value has a higher priority than CKR_KEY_FUNCTION_NOT_PERMITTED\."\}\})");
    struct Case {
        const char *name;
        KeyKind kind;
        const char *mechanism;
        bool crashes_or_refuses;  // else: general_error
    };
    const Case cases[] = {
        {"eddsa with an RSA key", KeyKind::Rsa2048, "eddsa", false},
        {"eddsa with an EC key", KeyKind::EcP256, "eddsa", false},
        {"ecdsa with an Ed25519 key", KeyKind::Ed25519, "ecdsa", false},
        {"rsa with an Ed25519 key", KeyKind::Ed25519, "rsa", false},
        {"rsa-pss with an EC key", KeyKind::EcP256, "rsa-pss", true},
        {"rsa-pss with an Ed25519 key", KeyKind::Ed25519, "rsa-pss", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HelperRun run = sign({key(c.kind).fingerprint, c.mechanism, digest});
        const std::string line = response_line(run);
        if (c.crashes_or_refuses) {
            const bool crash = std::regex_match(line, crashed);
            EXPECT_TRUE(crash || std::regex_match(line, refused)) << line;
            std::cout << c.name << ": the module " << (crash ? "crashed" : "refused the key") << ": " << line << "\n";
        } else {
            EXPECT_EQ(line, general_error);
        }
        expect_clean_exit(run);
        expect_pins_kept(run);
    }
}

// A certificate without CKA_ID on a token with one private key: SoftHSM2
// shows the public half of its private keys, so a key of another
// certificate is no match, and the certificate's own key signs.
TEST(SoftHsmCertificateWithoutId, TheOnlyKeyMustBeTheCertificatesOwn) {
    SoftHsm store;
    store.init_token("Other Key", kPin);
    store.init_token("Own Key", kPin);
    KeyOptions key_only;
    key_only.certificate = false;
    key_only.public_key = false;
    KeyOptions certificate_only;
    certificate_only.private_key = false;
    certificate_only.public_key = false;
    certificate_only.certificate_id = false;
    store.add_key("Other Key", KeyKind::Rsa2048, key_only, kPin);
    const ImportedKey stranger = store.add_key("Other Key", KeyKind::Rsa2048, certificate_only, kPin);
    KeyOptions own;
    own.public_key = false;
    own.certificate_id = false;
    const ImportedKey signer = store.add_key("Own Key", KeyKind::Rsa2048, own, kPin);

    std::map<std::string, std::string> serials;
    for (const SlotListing &slot : store.list_slots()) serials[slot.label] = slot.serial;
    const Bytes input = test_support::sha256_digest_info(kMessage);
    const auto sign = [&](const std::string &token, const ImportedKey &key) {
        const json line{{"op", "sign"},      {"module", SoftHsm::module_path()}, {"serial", serials[token]},
                        {"label", token},    {"cert", key.fingerprint},          {"mechanism", "rsa"},
                        {"data", base64_text(input)}, {"pin", true}};
        return response_of(run_on(store, line.dump() + "\n" + kPin + "\n"));
    };
    EXPECT_EQ(sign("Other Key", stranger),
              json::parse(R"({"failed":{"code":"gone","last_try":false,"text":"0 matching private keys"}})"));
    const json signed_ = sign("Own Key", signer);
    ASSERT_TRUE(signed_.contains("signature")) << signed_.dump();
    EXPECT_TRUE(test_support::verify_rsa_pkcs1(signer.certificate_der, input,
                                               bytes_of_base64(signed_.at("signature"))));
}

// A certificate without CKA_ID whose key is not on the token, beside one
// unrelated EC key: SoftHSM2 shows no public half for its EC private keys,
// so that key is ruled out by what else the token shows of it. For the RSA
// certificate its type says so (CKA_KEY_TYPE is CKK_EC; no public key object
// is imported), for the EC certificate its pair, the public key object with
// its CKA_ID, whose CKA_EC_POINT is another point.
TEST(SoftHsmCertificateWithoutId, AKeyShownToBeAnothersNeverSigns) {
    struct Case {
        const char *name;
        KeyKind certificate_kind;
        const char *mechanism;
        bool pair_imported;
    };
    for (const Case &c : {Case{"Rsa", KeyKind::Rsa2048, "rsa", false}, Case{"Ec", KeyKind::EcP256, "ecdsa", true}}) {
        SCOPED_TRACE(c.name);
        SoftHsm store;
        store.init_token("Token", kPin);
        KeyOptions certificate_only;
        certificate_only.private_key = false;
        certificate_only.public_key = false;
        certificate_only.certificate_id = false;
        const ImportedKey certificate = store.add_key("Token", c.certificate_kind, certificate_only, kPin);
        KeyOptions unrelated;
        unrelated.certificate = false;
        unrelated.public_key = c.pair_imported;
        unrelated.id_hex = "02";
        store.add_key("Token", KeyKind::EcP256, unrelated, kPin);

        const std::string serial = store.list_slots().front().serial;
        const json line{{"op", "sign"},      {"module", SoftHsm::module_path()}, {"serial", serial},
                        {"label", "Token"},  {"cert", certificate.fingerprint},  {"mechanism", c.mechanism},
                        {"data", base64_text(Bytes(32, 0x5a))}, {"pin", true}};
        EXPECT_EQ(response_of(run_on(store, line.dump() + "\n" + kPin + "\n")),
                  json::parse(R"({"failed":{"code":"gone","last_try":false,"text":"0 matching private keys"}})"));
    }
}

}  // namespace
