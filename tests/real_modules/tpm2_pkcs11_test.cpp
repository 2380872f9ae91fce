// tpm2-pkcs11 on a swtpm TPM 2.0 simulator behind the helper (see
// real_modules/tpm2_token.hpp). The module sets no PIN flags: wrong PINs are
// CKR_PIN_INCORRECT until the TPM's dictionary-attack protection locks the
// key out, then CKR_PIN_LOCKED, for the right PIN too.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.hpp"
#include "support/signature_check.hpp"
#include "support/softhsm.hpp"
#include "real_modules/module_leaks.hpp"
#include "real_modules/tpm2_token.hpp"

namespace {

using test_support::Bytes;
using test_support::Tpm2Key;
using test_support::Tpm2Token;
using nlohmann::json;

const Bytes kMessage{'t', 'p', 'm'};

class Tpm2Pkcs11 : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = std::make_unique<Tpm2Token>();
        if (!token_->unusable().empty()) GTEST_SKIP() << "tpm2-pkcs11 not tested: " << token_->unusable();
    }

    json run(const std::string &input) const {
        test_support::HelperOptions options;
        options.environment = token_->environment();
        options.environment.push_back(test_support::module_leaks_not_reported());
        const test_support::HelperRun run = test_support::run_helper(input, options);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.err.find(token_->pin()), std::string::npos);
        return json::parse(test_support::response_line(run));
    }

    json sign(const Tpm2Key &key, const std::string &mechanism, const Bytes &data, const std::string &pin) const {
        const json line{{"op", "sign"},        {"module", Tpm2Token::module_path()},
                        {"serial", "0000000000000000"}, {"label", ""},
                        {"cert", key.fingerprint}, {"mechanism", mechanism},
                        {"data", test_support::base64_text(data)}, {"pin", true}};
        return run(line.dump() + "\n" + pin + "\n");
    }

    std::unique_ptr<Tpm2Token> token_;
};

// Both tokens the module shows (ours, and the empty one it offers for the
// next token) with the texts pkcs11-tool reads, and our two certificates.
TEST_F(Tpm2Pkcs11, ListingIsWhatTheModuleHolds) {
    const json tokens = run(R"({"op":"tokens","module":")" + Tpm2Token::module_path() + "\"}\n").at("tokens");
    std::vector<std::string> labels;
    for (const json &token : tokens) labels.push_back(token.at("label"));
    // pkcs11-tool prints no label for the uninitialised token.
    std::vector<std::string> expected;
    for (const auto &slot : test_support::slots_in_listing(token_->pkcs11_tool("-L"))) expected.push_back(slot.label);
    EXPECT_EQ(labels, expected);

    ASSERT_FALSE(tokens.empty());
    const json &ours = tokens[0];
    EXPECT_EQ(ours.at("label"), Tpm2Token::kLabel);
    EXPECT_EQ(ours.at("keys_visible"), true);
    ASSERT_EQ(ours.at("certificates").size(), 2u);
    EXPECT_EQ(ours.at("certificates")[0].at("der"), test_support::base64_text(token_->rsa().certificate_der));
    EXPECT_EQ(ours.at("certificates")[1].at("der"), test_support::base64_text(token_->ec().certificate_der));
    for (const json &certificate : ours.at("certificates")) EXPECT_EQ(certificate.at("has_key"), true);
}

TEST_F(Tpm2Pkcs11, RsaAndEcdsaSignaturesVerify) {
    const Bytes digest_info = test_support::sha256_digest_info(kMessage);
    const json rsa = sign(token_->rsa(), "rsa", digest_info, token_->pin());
    ASSERT_TRUE(rsa.contains("signature")) << rsa.dump();
    EXPECT_TRUE(test_support::verify_rsa_pkcs1(token_->rsa().certificate_der, digest_info,
                                               test_support::bytes_of_base64(rsa.at("signature"))));
    const Bytes hash = test_support::sha256_of(kMessage);
    const json ec = sign(token_->ec(), "ecdsa", hash, token_->pin());
    ASSERT_TRUE(ec.contains("signature")) << ec.dump();
    EXPECT_TRUE(test_support::verify_ecdsa_raw(token_->ec().certificate_der, hash,
                                               test_support::bytes_of_base64(ec.at("signature"))));
}

// The simulator allows three failed authorisations before its lockout; the
// module reports no PIN flags, so every wrong PIN before it is a plain
// wrong_pin.
TEST_F(Tpm2Pkcs11, RepeatedWrongPinsEndInTheLockoutAndTheRightPinIsLockedOutToo) {
    const Bytes data = test_support::sha256_digest_info(kMessage);
    int tries = 0;
    json response;
    for (; tries < 10; ++tries) {
        response = sign(token_->rsa(), "rsa", data, "Wrong-99");
        ASSERT_TRUE(response.contains("failed")) << response.dump();
        if (response.at("failed").at("code") != "wrong_pin") break;
        EXPECT_EQ(response.at("failed").at("last_try"), false);
    }
    EXPECT_EQ(response.at("failed").at("code"), "pin_locked") << response.dump();
    EXPECT_GE(tries, 1) << "locked before any wrong PIN";
    const json right = sign(token_->rsa(), "rsa", data, token_->pin());
    ASSERT_TRUE(right.contains("failed")) << right.dump();
    EXPECT_EQ(right.at("failed").at("code"), "pin_locked");
    EXPECT_EQ(right.at("failed").at("last_try"), false);
}

}  // namespace
