// Smart cards through PC/SC behind the helper: pcscd, vpcd readers, virtual
// CAC cards and OpenSC's module (real_modules/card/card_stack.hpp). Each
// answer is held against pkcs11-tool's on the same stack where it has one.
// What a card does that a software token does not: it is pulled between
// and during calls, it counts wrong PINs, two of them share a serial, and
// another application can hold it.

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "real_modules/card/card_stack.hpp"
#include "real_modules/module_leaks.hpp"
#include "support/files.hpp"
#include "support/helper_process.hpp"
#include "support/pins.hpp"
#include "support/signature_check.hpp"
#include "support/softhsm.hpp"

namespace {

using test_support::Bytes;
using test_support::CardKey;
using test_support::CardKind;
using test_support::CardOptions;
using test_support::CardStack;
using nlohmann::json;

const Bytes kMessage{'c', 'a', 'r', 'd'};
// OpenSC takes PINs of 4 to 8 characters from this card and refuses others
// before the card sees them: the wrong PIN must fit, so that it counts.
const std::string kWrongPin = "Wrong-99";
// Every soft card reports this serial unless the bridge gives it another.
const std::string kSoftCardSerial = "000058bd002c19b5";
// The CAC instructions a test delays: VERIFY (C_Login) and SIGN/DECRYPT (C_Sign).
constexpr int kVerify = 0x20;
constexpr int kSignDecrypt = 0x42;

json run_on(const CardStack &stack, const std::string &input) {
    test_support::HelperOptions options;
    options.environment = stack.environment();
    options.environment.push_back(test_support::module_leaks_not_reported());
    // Bounds a helper that a pulled card would leave waiting.
    options.timeout_seconds = 30;
    const test_support::HelperRun run = test_support::run_helper(input, options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err.find(test_support::kPin), std::string::npos);
    EXPECT_EQ(run.out.find(test_support::kPin), std::string::npos);
    // Not one that throws: a helper thread cannot pass the exception on.
    return json::parse(test_support::response_line(run), nullptr, false);
}

json list_tokens(const CardStack &stack) {
    return run_on(stack, R"({"op":"tokens","module":")" + CardStack::module_path() + "\"}\n").at("tokens");
}

json sign_on(const CardStack &stack, const CardKey &card, const std::string &mechanism, const Bytes &data,
             const std::string &pin, const std::string &serial = kSoftCardSerial) {
    const json line{{"op", "sign"},         {"module", CardStack::module_path()},
                    {"serial", serial},     {"label", card.label},
                    {"cert", card.fingerprint}, {"mechanism", mechanism},
                    {"data", test_support::base64_text(data)}, {"pin", true}};
    return run_on(stack, line.dump() + "\n" + pin + "\n");
}

bool verified_rsa(const CardKey &card, const json &response) {
    if (!response.contains("signature")) return false;
    return test_support::verify_rsa_pkcs1(card.certificate_der, test_support::sha256_digest_info(kMessage),
                                          test_support::bytes_of_base64(response.at("signature")));
}

std::string code_of(const json &response) {
    return response.contains("failed") ? response.at("failed").at("code").get<std::string>() : "signature";
}

std::unique_ptr<CardStack> usable_stack(bool pcscd = true) {
    auto stack = std::make_unique<CardStack>(pcscd);
    if (!stack->unusable().empty()) return nullptr;
    return stack;
}

#define SKIP_WITHOUT_STACK(stack)                                                               \
    if (!(stack)) GTEST_SKIP() << "smart-card stack not tested: " << CardStack(false).unusable()

// A card nobody can reach: nothing listens on the socket, or both readers
// are empty. OpenSC shows no token (and with no pcscd no slot either).
TEST(CardAbsent, NoTokensAndSignIsGone) {
    for (const bool pcscd : {false, true}) {
        SCOPED_TRACE(pcscd ? "both readers empty" : "no pcscd listening");
        const auto stack = usable_stack(pcscd);
        SKIP_WITHOUT_STACK(stack);
        const CardKey card = stack->make_card(CardKind::Rsa, "absent");
        EXPECT_EQ(list_tokens(*stack), json::array());
        const json response = sign_on(*stack, card, "rsa", test_support::sha256_digest_info(kMessage), test_support::kPin);
        EXPECT_EQ(response.at("failed").at("code"), "gone") << response.dump();
        EXPECT_EQ(response.at("failed").at("text"), "no token holds this certificate");
        const auto slots = test_support::slots_in_listing(stack->pkcs11_tool("-L"));
        EXPECT_EQ(slots.size(), pcscd ? CardStack::kReaders : 0u);
        for (const auto &slot : slots) EXPECT_FALSE(slot.initialised);
    }
}

// One RSA card in reader 0, shared by the cases that leave its PIN counter
// alone.
class RsaCard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stack = usable_stack();
        if (!stack) return;
        card = stack->make_card(CardKind::Rsa, "rsa");
        stack->insert(0, card);
    }
    static void TearDownTestSuite() { stack.reset(); }
    void SetUp() override { SKIP_WITHOUT_STACK(stack); }

    static inline std::unique_ptr<CardStack> stack;
    static inline CardKey card;
};

TEST_F(RsaCard, ListingIsWhatPkcs11ToolShows) {
    const json tokens = list_tokens(*stack);
    ASSERT_EQ(tokens.size(), 1u) << tokens.dump();
    const auto slots = test_support::slots_in_listing(stack->pkcs11_tool("-L"));
    ASSERT_EQ(slots.size(), CardStack::kReaders);
    const json &token = tokens[0];
    EXPECT_EQ(token.at("label"), slots[0].label);
    EXPECT_EQ(token.at("serial"), slots[0].serial);
    EXPECT_EQ(token.at("manufacturer"), slots[0].manufacturer);
    EXPECT_EQ(token.at("model"), slots[0].model);
    EXPECT_EQ(token.at("label"), card.label);
    EXPECT_EQ(token.at("pin_pad"), false);
    EXPECT_EQ(token.at("keys_visible"), true);

    const std::string read = stack->directory() + "/read.der";
    stack->pkcs11_tool("--read-object --type cert --id 0001 -o " + test_support::shell_quoted(read));
    const std::string der = test_support::file_text(read);
    ASSERT_EQ(token.at("certificates").size(), 1u);
    const json &certificate = token.at("certificates")[0];
    EXPECT_EQ(certificate.at("der"), test_support::base64_text(Bytes(der.begin(), der.end())));
    EXPECT_EQ(certificate.at("der"), test_support::base64_text(card.certificate_der));
    EXPECT_EQ(certificate.at("has_key"), true);
}

TEST_F(RsaCard, RsaIsPkcs11ToolsSignatureAndRsaPssVerifies) {
    const Bytes digest_info = test_support::sha256_digest_info(kMessage);
    const json rsa = sign_on(*stack, card, "rsa", digest_info, test_support::kPin);
    ASSERT_TRUE(verified_rsa(card, rsa)) << rsa.dump();

    const std::string input = stack->directory() + "/digest-info", output = stack->directory() + "/signature";
    test_support::write_file(input, std::string(digest_info.begin(), digest_info.end()));
    stack->pkcs11_tool("--login --pin " + test_support::kPin + " --sign -m RSA-PKCS --id 0001 -i " +
                       test_support::shell_quoted(input) + " -o " + test_support::shell_quoted(output));
    const std::string theirs = test_support::file_text(output);
    EXPECT_EQ(rsa.at("signature"), test_support::base64_text(Bytes(theirs.begin(), theirs.end())));

    const Bytes hash = test_support::sha256_of(kMessage);
    const json pss = sign_on(*stack, card, "rsa-pss", hash, test_support::kPin);
    ASSERT_TRUE(pss.contains("signature")) << pss.dump();
    EXPECT_TRUE(test_support::verify_rsa_pss(card.certificate_der, hash, test_support::bytes_of_base64(pss.at("signature"))));
}

// Requests the key cannot take, answered as OpenSC answers them: ECDSA on an
// RSA key is CKR_MECHANISM_INVALID at C_SignInit, data too long for the key
// CKR_ARGUMENTS_BAD at C_Sign (where SoftHSM2 says CKR_GENERAL_ERROR).
TEST_F(RsaCard, WhatTheKeyCannotTakeIsTheModulesAnswer) {
    struct Case {
        std::string mechanism;
        Bytes data;
        std::string code;
        std::string function;
    };
    const std::vector<Case> cases{
        {"ecdsa", test_support::sha256_of(kMessage), "key_cannot_sign", "Function::SignInit:"},
        // One byte more than PKCS #1 v1.5 leaves room for in a 2048-bit block.
        {"rsa", Bytes(246, 0x5a), "other", "Function::Sign:"},
    };
    for (const Case &c : cases) {
        const json response = sign_on(*stack, card, c.mechanism, c.data, test_support::kPin);
        ASSERT_TRUE(response.contains("failed")) << response.dump();
        EXPECT_EQ(response.at("failed").at("code"), c.code) << response.dump();
        EXPECT_EQ(response.at("failed").at("text").get<std::string>().rfind(c.function, 0), 0u) << response.dump();
    }
}

// The PIN counter of a fresh card with three tries: two wrong PINs, the one
// that locks, then the right PIN. The locking try answers 63C0 on some
// cards and 6983 on others; OpenSC reports the lock either way.
class PinCounter : public ::testing::TestWithParam<bool> {};

TEST_P(PinCounter, WrongPinsCountDownToTheLock) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey card = stack->make_card(CardKind::Rsa, "pin");
    CardOptions options;
    options.lock_with_6983 = GetParam();
    stack->insert(0, card, options);
    const Bytes data = test_support::sha256_digest_info(kMessage);
    struct Step {
        std::string pin;
        std::string code;
        bool last_try;
    };
    const std::vector<Step> steps{{kWrongPin, "wrong_pin", false},
                                  {kWrongPin, "wrong_pin", true},
                                  {kWrongPin, "pin_locked", false},
                                  {test_support::kPin, "pin_locked", false}};
    for (const Step &step : steps) {
        const json response = sign_on(*stack, card, "rsa", data, step.pin);
        ASSERT_TRUE(response.contains("failed")) << response.dump();
        EXPECT_EQ(response.at("failed").at("code"), step.code) << response.dump();
        EXPECT_EQ(response.at("failed").at("last_try"), step.last_try) << response.dump();
    }
    // Only the wrong PINs reached the card; the locked card refused the last.
    EXPECT_EQ(stack->counts(0).verifies, 3);
    EXPECT_NE(stack->pkcs11_tool("--login --pin " + test_support::kPin + " --sign -m RSA-PKCS --id 0001 -i /dev/null")
                  .find("CKR_PIN_LOCKED"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(LockingStatus, PinCounter, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Status6983" : "Status63C0"; });

// Two cards inserted with one try left: the wrong PIN locks the first, the
// right PIN signs with the second.
TEST(CardWithOneTryLeft, WrongPinLocksAndRightPinSigns) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    CardOptions options;
    options.left = 1;
    const CardKey first = stack->make_card(CardKind::Rsa, "first");
    const CardKey second = stack->make_card(CardKind::Rsa, "second");
    stack->insert(0, first, options);
    stack->insert(1, second, options);
    // OpenSC reads the counter from the card: both show their final try.
    const std::string listing = stack->pkcs11_tool("-L");
    std::size_t final_tries = 0;
    for (std::size_t at = listing.find("final user PIN try"); at != std::string::npos;
         at = listing.find("final user PIN try", at + 1))
        ++final_tries;
    EXPECT_EQ(final_tries, 2u) << listing;
    const Bytes data = test_support::sha256_digest_info(kMessage);
    const json wrong = sign_on(*stack, first, "rsa", data, kWrongPin);
    EXPECT_EQ(code_of(wrong), "pin_locked") << wrong.dump();
    const json right = sign_on(*stack, second, "rsa", data, test_support::kPin);
    EXPECT_TRUE(verified_rsa(second, right)) << right.dump();
}

TEST(PulledCard, BetweenRequestsTheTokenIsGone) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey card = stack->make_card(CardKind::Rsa, "pulled");
    stack->insert(0, card);
    ASSERT_EQ(list_tokens(*stack).size(), 1u);
    stack->remove(0);
    EXPECT_EQ(list_tokens(*stack), json::array());
    const json response = sign_on(*stack, card, "rsa", test_support::sha256_digest_info(kMessage), test_support::kPin);
    EXPECT_EQ(code_of(response), "gone") << response.dump();
    // Inserted again, it signs again.
    stack->insert(0, card);
    EXPECT_TRUE(verified_rsa(card, sign_on(*stack, card, "rsa", test_support::sha256_digest_info(kMessage),
                                           test_support::kPin)));
}

// The card is pulled while the card side waits before answering the
// instruction of one call; the helper answers with what the module reports,
// in one line, within its bound. OpenSC 0.23 mostly reports
// CKR_GENERAL_ERROR (device_error), and CKR_DEVICE_REMOVED (gone) once
// pcscd has seen the reader empty: to pkcs11-tool (which signs in parts, so
// its C_SignFinal fails) as to the helper.
struct PulledDuring {
    const char *name;
    int instruction;
    const char *function;
    const char *pkcs11_tool_function;
};

bool is_pulled_card_code(const std::string &code) { return code == "device_error" || code == "gone"; }
bool names_pulled_card_value(const std::string &output) {
    return output.find("rv = CKR_GENERAL_ERROR") != std::string::npos ||
           output.find("rv = CKR_DEVICE_REMOVED") != std::string::npos;
}

class PulledDuringCall : public ::testing::TestWithParam<PulledDuring> {
protected:
    // Inserts a card that waits before the instruction, runs `call` and pulls
    // the card while it waits; false when the call never got there.
    bool pull_during(CardStack &stack, const CardKey &card, const std::function<void()> &call) {
        CardOptions options;
        options.delay_instruction = GetParam().instruction;
        options.delay_ms = 20000;
        stack.insert(0, card, options);
        std::thread running(call);
        const bool waiting = stack.wait_for_delay(0);
        stack.remove(0, false);
        running.join();
        return waiting;
    }
};

TEST_P(PulledDuringCall, AnswersWhatTheModuleReports) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey card = stack->make_card(CardKind::Rsa, "during");
    const Bytes digest_info = test_support::sha256_digest_info(kMessage);
    json response;
    ASSERT_TRUE(pull_during(*stack, card, [&] { response = sign_on(*stack, card, "rsa", digest_info, test_support::kPin); }))
        << "the helper never reached the delayed instruction";
    ASSERT_TRUE(response.contains("failed")) << response.dump();
    EXPECT_TRUE(is_pulled_card_code(response.at("failed").at("code"))) << response.dump();
    EXPECT_EQ(response.at("failed").at("text").get<std::string>().rfind(GetParam().function, 0), 0u) << response.dump();

    const std::string input = stack->directory() + "/during-input";
    test_support::write_file(input, std::string(digest_info.begin(), digest_info.end()));
    std::string theirs;
    ASSERT_TRUE(pull_during(*stack, card, [&] {
        theirs = stack->pkcs11_tool("--login --pin " + test_support::kPin + " --sign -m RSA-PKCS --id 0001 -i " +
                                    test_support::shell_quoted(input) + " -o /dev/null");
    })) << "pkcs11-tool never reached the delayed instruction";
    EXPECT_NE(theirs.find(GetParam().pkcs11_tool_function), std::string::npos) << theirs;
    EXPECT_TRUE(names_pulled_card_value(theirs)) << theirs;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PulledDuringCall,
    ::testing::Values(PulledDuring{"Sign", kSignDecrypt, "Function::Sign:", "C_SignFinal failed"},
                      PulledDuring{"Login", kVerify, "Function::Login:", "C_Login failed"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two cards in two readers, with their own serials or with the same one:
// both are listed, and each certificate signs with its own card's key, the
// fingerprint choosing the card (each card sees exactly one login).
class TwoCards : public ::testing::TestWithParam<bool> {};

TEST_P(TwoCards, EachCertificateSignsOnItsOwnCard) {
    const bool same_serial = GetParam();
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey cards[] = {stack->make_card(CardKind::Rsa, "one"), stack->make_card(CardKind::Rsa, "two")};
    const std::string serials[] = {kSoftCardSerial, same_serial ? kSoftCardSerial : "0000000000000002"};
    CardOptions options;
    stack->insert(0, cards[0], options);
    if (!same_serial) options.card_id = "000000000002";
    stack->insert(1, cards[1], options);

    const json tokens = list_tokens(*stack);
    const auto slots = test_support::slots_in_listing(stack->pkcs11_tool("-L"));
    ASSERT_EQ(tokens.size(), 2u) << tokens.dump();
    ASSERT_EQ(slots.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tokens[i].at("label"), slots[i].label);
        EXPECT_EQ(tokens[i].at("serial"), slots[i].serial);
        EXPECT_EQ(tokens[i].at("serial"), serials[i]);
        EXPECT_EQ(tokens[i].at("certificates")[0].at("der"), test_support::base64_text(cards[i].certificate_der));
    }
    // The second card first: with one serial, the first card matches it too.
    for (int i : {1, 0}) {
        const long before = stack->counts(i).verifies;
        const json response = sign_on(*stack, cards[i], "rsa", test_support::sha256_digest_info(kMessage),
                                      test_support::kPin, serials[i]);
        EXPECT_TRUE(verified_rsa(cards[i], response)) << response.dump();
        EXPECT_EQ(stack->counts(i).verifies - before, 1) << "card " << i;
        EXPECT_EQ(stack->counts(1 - i).verifies, i == 1 ? 0 : 1) << "card " << 1 - i;
    }
}

INSTANTIATE_TEST_SUITE_P(Serials, TwoCards, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "SameSerial" : "OwnSerials"; });

// Helpers at once: one per card, then two on one card. PC/SC's transactions
// keep their APDUs apart; every answer is a signature that verifies.
TEST(ConcurrentHelpers, EveryAnswerIsAVerifiedSignature) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey cards[] = {stack->make_card(CardKind::Rsa, "left"), stack->make_card(CardKind::Rsa, "right")};
    stack->insert(0, cards[0]);
    CardOptions options;
    options.card_id = "000000000002";
    stack->insert(1, cards[1], options);
    const std::string serials[] = {kSoftCardSerial, "0000000000000002"};
    for (const std::vector<int> &round : {std::vector<int>{0, 1}, std::vector<int>{0, 0}}) {
        std::vector<json> responses(round.size());
        std::vector<std::thread> helpers;
        for (std::size_t i = 0; i < round.size(); ++i)
            helpers.emplace_back([&, i] {
                const int card = round[i];
                responses[i] = sign_on(*stack, cards[card], "rsa", test_support::sha256_digest_info(kMessage),
                                       test_support::kPin, serials[card]);
            });
        for (std::thread &helper : helpers) helper.join();
        for (std::size_t i = 0; i < round.size(); ++i)
            EXPECT_TRUE(verified_rsa(cards[round[i]], responses[i])) << "card " << round[i] << " with card " << round[1 - i] << ": " << responses[i].dump();
    }
}

// A browser and a desktop application sharing one card: another
// application holds the card in a transaction for 3 s while the helper
// signs. The helper waits for the card like pkcs11-tool does; both times are
// printed for comparison.
TEST(HeldCard, SignsOnceTheCardIsFree) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey card = stack->make_card(CardKind::Rsa, "held");
    stack->insert(0, card);
    const Bytes digest_info = test_support::sha256_digest_info(kMessage);
    const std::string input = stack->directory() + "/held-input";
    test_support::write_file(input, std::string(digest_info.begin(), digest_info.end()));

    auto started = std::chrono::steady_clock::now();
    auto holder = stack->hold(0, 3000);
    const json response = sign_on(*stack, card, "rsa", digest_info, test_support::kPin);
    const double helper_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    holder->stop();
    if (response.contains("failed")) {
        // A module that gives up answers so; one line either way.
        EXPECT_NE(response.at("failed").at("code"), "module") << response.dump();
    } else {
        EXPECT_TRUE(verified_rsa(card, response)) << response.dump();
    }

    started = std::chrono::steady_clock::now();
    holder = stack->hold(0, 3000);
    const std::string theirs = stack->pkcs11_tool("--login --pin " + test_support::kPin + " --sign -m RSA-PKCS --id 0001 -i " +
                                                  test_support::shell_quoted(input) + " -o /dev/null");
    const double tool_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    holder->stop();
    std::cout << "held 3 s: helper " << helper_seconds << " s (" << response.dump() << "), pkcs11-tool "
              << tool_seconds << " s (" << theirs << ")\n";
    RecordProperty("helper_seconds", std::to_string(helper_seconds));
    RecordProperty("pkcs11_tool_seconds", std::to_string(tool_seconds));
}

// libcacard's EC card shows its certificate and public key but no private
// key, to pkcs11-tool too: listed with has_key (the public key carries the
// id), and signing finds no key.
TEST(EcCard, ListedButNoKeyToSignWith) {
    const auto stack = usable_stack();
    SKIP_WITHOUT_STACK(stack);
    const CardKey card = stack->make_card(CardKind::Ec, "ec");
    stack->insert(0, card);
    const json tokens = list_tokens(*stack);
    ASSERT_EQ(tokens.size(), 1u) << tokens.dump();
    ASSERT_EQ(tokens[0].at("certificates").size(), 1u);
    EXPECT_EQ(tokens[0].at("certificates")[0].at("der"), test_support::base64_text(card.certificate_der));
    EXPECT_EQ(tokens[0].at("certificates")[0].at("has_key"), true);
    const std::string objects = stack->pkcs11_tool("--login --pin " + test_support::kPin + " -O");
    EXPECT_NE(objects.find("Public Key Object; EC"), std::string::npos) << objects;
    EXPECT_EQ(objects.find("Private Key Object"), std::string::npos) << objects;

    const json response = sign_on(*stack, card, "ecdsa", test_support::sha256_of(kMessage), test_support::kPin);
    ASSERT_TRUE(response.contains("failed")) << response.dump();
    EXPECT_EQ(response.at("failed").at("code"), "gone");
    EXPECT_EQ(response.at("failed").at("text"), "0 matching private keys");
}

}  // namespace
