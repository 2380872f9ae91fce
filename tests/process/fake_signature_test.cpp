// The fake module's fixture keys sign for real: what the helper hands back
// from two-tokens.scenario verifies with OpenSSL against the certificate the
// token list shows, as a host would check it.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/signature_check.hpp"

namespace {

using test_support::base64_decode_openssl;
using test_support::base64_encode_openssl;
using test_support::Bytes;
using test_support::FakeScenario;
using test_support::HelperOptions;
using test_support::kFakeModuleDefaultPin;
using test_support::response_line;
using test_support::run_helper;

const Bytes kMessage{'s', 'i', 'g', 'n', ' ', 'm', 'e'};

nlohmann::json ask(const FakeScenario &scenario, const std::string &input) {
    HelperOptions options;
    options.environment = scenario.environment();
    return nlohmann::json::parse(response_line(run_helper(input, options)));
}

struct ListedToken {
    std::string serial;
    Bytes certificate;
};

// The first certificate of the token with this serial, as the listing shows it.
ListedToken listed(const FakeScenario &scenario, const std::string &serial) {
    const auto list = ask(scenario, nlohmann::json{{"op", "tokens"}, {"module", scenario.module_path()}}.dump() + "\n");
    for (const auto &token : list.at("tokens"))
        if (token.at("serial") == serial) return {serial, base64_decode_openssl(token.at("certificates").at(0).at("der"))};
    ADD_FAILURE() << "no token " << serial << " in " << list.dump();
    return {};
}

nlohmann::json sign(const FakeScenario &scenario, const ListedToken &token, const std::string &mechanism,
                    const Bytes &data, const std::string &pin) {
    const nlohmann::json request{{"op", "sign"},       {"module", scenario.module_path()},
                                 {"serial", token.serial}, {"label", ""},
                                 {"cert", test_support::sha256_hex(token.certificate)}, {"mechanism", mechanism},
                                 {"data", base64_encode_openssl(data)}, {"pin", true}};
    return ask(scenario, request.dump() + "\n" + pin + "\n");
}

TEST(FakeModuleSignatures, SignaturesVerifyAgainstTheListedCertificate) {
    const FakeScenario scenario = FakeScenario::fixture("two-tokens");
    using Verify = bool (*)(const Bytes &, const Bytes &, const Bytes &);
    struct Case {
        const char *serial, *mechanism;
        std::string pin;
        Bytes data, other_data;  // what is signed, and what must not verify
        std::size_t length;      // the modulus; r||s of 32 bytes each
        Verify verify;
    } cases[] = {
        {"FAKE0001", "rsa", kFakeModuleDefaultPin, test_support::sha256_digest_info(kMessage),
         test_support::sha256_digest_info({'x'}), 256, &test_support::verify_rsa_pkcs1},
        {"FAKE0002", "ecdsa", "5678", test_support::sha256_of(kMessage), test_support::sha256_of({'x'}), 64,
         &test_support::verify_ecdsa_raw},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mechanism);
        const ListedToken token = listed(scenario, c.serial);
        const auto response = sign(scenario, token, c.mechanism, c.data, c.pin);
        ASSERT_TRUE(response.contains("signature")) << response.dump();
        const Bytes signature = base64_decode_openssl(response.at("signature"));
        EXPECT_EQ(signature.size(), c.length);
        EXPECT_TRUE(c.verify(token.certificate, c.data, signature));
        EXPECT_FALSE(c.verify(token.certificate, c.other_data, signature));
    }
}

TEST(FakeModuleSignatures, AKeyRefusesWhatItCannotSign) {
    const FakeScenario scenario = FakeScenario::fixture("two-tokens");
    struct Case {
        const char *what;
        std::string serial, mechanism, pin;
        Bytes data;
        std::string function, rv;
    } cases[] = {
        // An RSA-2048 block holds at most 245 bytes of data.
        {"RSA data too long", "FAKE0001", "rsa", kFakeModuleDefaultPin, Bytes(246, 0x30), "C_Sign", "CKR_DATA_LEN_RANGE"},
        {"ECDSA with the RSA key", "FAKE0001", "ecdsa", kFakeModuleDefaultPin, Bytes(32, 1), "C_SignInit", "CKR_KEY_TYPE_INCONSISTENT"},
        {"RSA with the EC key", "FAKE0002", "rsa", "5678", Bytes(51, 1), "C_SignInit", "CKR_KEY_TYPE_INCONSISTENT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scenario.clear_log();
        const auto response = sign(scenario, listed(scenario, c.serial), c.mechanism, c.data, c.pin);
        EXPECT_EQ(response.at("failed").at("code"), "key_cannot_sign") << response.dump();
        bool refused = false;
        for (const auto &line : scenario.log())
            refused = refused || (line.starts_with(c.function + " ") && line.ends_with("-> " + c.rv));
        EXPECT_TRUE(refused) << c.function << " did not return " << c.rv;
    }
}

}  // namespace
