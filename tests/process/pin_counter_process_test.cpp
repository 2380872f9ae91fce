// A PIN counter that lasts across requests: with `pin-tries N state=FILE`
// the fake module keeps its count of wrong PINs in a file, so that separate
// helper processes, one per request as a host starts them, meet one token
// whose PIN runs out, also when they run at the same time.

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/digests.hpp"
#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"

namespace {

using test_support::FakeScenario;
using test_support::HelperOptions;
using test_support::kPin;
using test_support::kWrongPin;

std::string counted_token(unsigned long tries, const std::string &state = "pin-count") {
    return "slot 1\n  serial \"COUNT0001\"\n  pin \"" + kPin + "\"\n  pin-tries " + std::to_string(tries) +
           " state=\"" + state + "\"\n  flags CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED\n"
           "  object certificate id=hex:01 value=file:rsa-2048.der\n"
           "  object private-key id=hex:01 hidden signature=length:256\n"
           "  object public-key id=hex:01\n";
}

// The counter file lies in the scenario's own folder, named through
// FAKE_P11_STATE_DIR as a host developer's rehearsal names it.
class CountedToken {
public:
    // The module's copy is made here, once, before helpers run side by side.
    explicit CountedToken(unsigned long tries) : scenario_(counted_token(tries)), module_(scenario_.module_path()) {}

    std::string state_file() const { return scenario_.directory() + "/pin-count"; }

    // One request, one helper process: the answer's code and last_try, or
    // "signature".
    std::string sign(const std::string &pin) const {
        const nlohmann::json line{{"op", "sign"},
                                  {"module", module_},
                                  {"serial", "COUNT0001"},
                                  {"label", ""},
                                  {"cert", test_support::fixture_fingerprint("rsa-2048.der")},
                                  {"mechanism", "rsa"},
                                  {"data", test_support::base64_text(test_support::sha256_digest_info({'x'}))},
                                  {"pin", true}};
        HelperOptions options;
        options.environment = scenario_.environment();
        options.environment.emplace_back("FAKE_P11_STATE_DIR", scenario_.directory());
        const auto run = test_support::run_helper(line.dump() + "\n" + pin + "\n", options);
        const auto answer = nlohmann::json::parse(test_support::response_line(run));
        if (answer.contains("signature")) return "signature";
        return answer["failed"]["code"].get<std::string>() + (answer["failed"]["last_try"].get<bool>() ? " last try" : "");
    }

private:
    FakeScenario scenario_;
    std::string module_;
};

TEST(SharedPinCounter, RunsOutAcrossSeparateRequestsAndStaysLockedForTheRightPin) {
    const CountedToken token(3);
    EXPECT_EQ(token.sign(kWrongPin), "wrong_pin");
    EXPECT_EQ(token.sign(kWrongPin), "wrong_pin last try");
    EXPECT_EQ(token.sign(kWrongPin), "pin_locked");
    EXPECT_EQ(token.sign(kPin), "pin_locked");
    // Deleting the file starts over.
    ASSERT_TRUE(std::filesystem::remove(token.state_file()));
    EXPECT_EQ(token.sign(kPin), "signature");
}

TEST(SharedPinCounter, RightPinStartsTheCountAgain) {
    const CountedToken token(2);
    EXPECT_EQ(token.sign(kWrongPin), "wrong_pin last try");
    EXPECT_EQ(token.sign(kPin), "signature");
    EXPECT_EQ(token.sign(kWrongPin), "wrong_pin last try");
    EXPECT_EQ(token.sign(kPin), "signature");
}

TEST(SharedPinCounter, HelpersRunningAtOnceLoseNoWrongPin) {
    // Each process reads, counts and writes back under the file's lock: a
    // count lost between two of them would leave the token a try.
    constexpr unsigned long kHelpers = 8;
    const CountedToken token(kHelpers);
    std::vector<std::string> answers(kHelpers);
    std::vector<std::thread> helpers;
    for (unsigned long i = 0; i < kHelpers; ++i)
        helpers.emplace_back([&, i] { answers[i] = token.sign(kWrongPin); });
    for (std::thread &helper : helpers) helper.join();
    for (const std::string &answer : answers) EXPECT_NE(answer, "signature");
    EXPECT_EQ(token.sign(kPin), "pin_locked");
}

TEST(SharedPinCounter, RelativeStateFileWithoutStateDirFailsTheLoad) {
    const FakeScenario scenario(counted_token(3));
    HelperOptions options;
    options.environment = scenario.environment();
    options.environment.emplace_back("FAKE_P11_STATE_DIR", "");
    const auto run =
        test_support::run_helper(R"({"op":"tokens","module":)" + nlohmann::json(scenario.module_path()).dump() + "}\n",
                                 options);
    EXPECT_EQ(nlohmann::json::parse(test_support::response_line(run))["failed"]["code"], "module");
    EXPECT_NE(run.err.find("FAKE_P11_STATE_DIR is not set"), std::string::npos) << run.err;
}

}  // namespace
