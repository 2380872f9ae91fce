// Whatever the module does inside the helper's process, the host gets one
// well-formed line: the table below runs each misbehaviour of the fake
// module at each phase of a `tokens` and a `sign` request, and checks the
// one line, exit status 0, the expected response, nothing from the helper
// on standard error and, for `sign`, the PIN nowhere in the output. Also:
// searches that never end answer in bounded time and memory.

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/digests.hpp"

namespace {

using test_support::FakeScenario;
using test_support::FakeVariant;
using test_support::HelperOptions;
using test_support::HelperRun;
using test_support::kFakeModuleDefaultPin;
using test_support::kPin;
using test_support::response_line;
using test_support::run_helper;

const std::string kToken = R"(
slot 1
label "Contained"
serial "CONTAIN0001"
pin ")" + kPin + R"("
object certificate id=hex:01 value=file:rsa-2048.der
object private-key id=hex:01 hidden signature=length:256
object public-key id=hex:01
)";

enum class Operation { tokens, sign };

std::string input_for(Operation operation, const FakeScenario &scenario, FakeVariant variant,
                      const std::string &serial = "CONTAIN0001", const std::string &pin = kPin) {
    if (operation == Operation::tokens) return R"({"op":"tokens","module":")" + scenario.module_path(variant) + "\"}\n";
    const std::string pin_field = pin.empty() ? "false" : "true";
    return R"({"op":"sign","module":")" + scenario.module_path(variant) + R"(","serial":")" + serial +
           R"(","label":"","cert":")" + test_support::fixture_fingerprint("rsa-2048.der") +
           R"(","mechanism":"rsa","data":"AAECAw==","pin":)" + pin_field + "}\n" + (pin.empty() ? "" : pin + "\n");
}

// ---- the table -------------------------------------------------------------

struct Phase {
    const char *target;   // what `misbehave` names
    const char *running;  // how the failure text names it
    bool sign_only;
    FakeVariant variant;  // C_GetFunctionList is only called on a module without C_GetInterface
};

const Phase kPhases[] = {
#ifdef _WIN32
    {"load", "LoadLibraryExW", false, FakeVariant::Full},
#else
    {"load", "dlopen", false, FakeVariant::Full},
#endif
    {"C_GetFunctionList", "C_GetFunctionList", false, FakeVariant::V2Only},
    {"C_Initialize", "C_Initialize", false, FakeVariant::Full},
    {"C_GetTokenInfo", "C_GetTokenInfo", false, FakeVariant::Full},
    {"C_Login", "C_Login", true, FakeVariant::Full},
    {"C_Sign", "C_Sign", true, FakeVariant::Full},
};

enum class Outcome {
    unchanged,  // the response of the well-behaved module
    ended,      // "the module ended the process during ..."
    crashed,    // "the module crashed (SIGNAL) during ..." (Windows: the exception's name)
};

struct Misbehaviour {
    const char *name;
    std::vector<std::string> actions;  // each becomes a misbehave line for the phase
    Outcome outcome;
    const char *signal = "";
    std::string printed = "";       // what the module prints, all on standard error if anywhere
    bool printed_for_sure = false;  // whether it must be there
    bool hold_stdin_open = false;
};

const Misbehaviour kMisbehaviours[] = {
    {"PrintRaw", {R"(print-raw "MODULE-SAYS-raw\x0a")"}, Outcome::unchanged, "", "MODULE-SAYS-raw\n", true},
    {"PrintBuffered", {R"(print-buffered "MODULE-SAYS-buffered")"}, Outcome::unchanged, "", "MODULE-SAYS-buffered", true},
    {"PrintFromThread", {R"(thread-print 0 "MODULE-SAYS-thread")"}, Outcome::unchanged, "", "MODULE-SAYS-thread"},
    {"PrintAtExit", {R"(print-at-exit "MODULE-SAYS-at-exit")"}, Outcome::unchanged, "", "MODULE-SAYS-at-exit", true},
    // The crash comes at the end of the process, after the response.
    {"CrashAtExit", {"crash-at-exit"}, Outcome::unchanged},
    {"ExitZero", {"exit 0"}, Outcome::ended},
    {"ExitThree", {"exit 3"}, Outcome::ended},
    {"PrintBufferedThenExit", {R"(print-buffered "MODULE-SAYS-before-exit")", "exit 3"}, Outcome::ended, "",
     "MODULE-SAYS-before-exit", true},
    {"Abort", {"abort"}, Outcome::crashed, "SIGABRT"},
#ifdef _WIN32
    // The exceptions Windows raises for the faults the signals stand for.
    // SIGBUS and SIGSYS have no Windows meaning: the fake module refuses
    // them there.
    {"InvalidAccess", {"crash"}, Outcome::crashed, "EXCEPTION_ACCESS_VIOLATION"},
    {"Sigill", {"signal SIGILL"}, Outcome::crashed, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {"Sigfpe", {"signal SIGFPE"}, Outcome::crashed, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
#else
    {"InvalidAccess", {"crash"}, Outcome::crashed, "SIGSEGV"},
    {"Sigbus", {"signal SIGBUS"}, Outcome::crashed, "SIGBUS"},
    {"Sigill", {"signal SIGILL"}, Outcome::crashed, "SIGILL"},
    {"Sigfpe", {"signal SIGFPE"}, Outcome::crashed, "SIGFPE"},
    {"Sigsys", {"signal SIGSYS"}, Outcome::crashed, "SIGSYS"},
#endif
    {"ReadStdinHeldOpen", {"read-stdin"}, Outcome::unchanged, "", "", false, true},
    {"ForkedChildHoldsPipes", {"fork 200"}, Outcome::unchanged},
    {"Sleep", {"sleep 20"}, Outcome::unchanged},
};

// For the test names and traces: the name, not the bytes.
void PrintTo(const Misbehaviour &misbehaviour, std::ostream *out) { *out << misbehaviour.name; }

std::string scenario_text(const Misbehaviour &misbehaviour, const Phase &phase) {
    std::string text = kToken;
    for (const std::string &action : misbehaviour.actions)
        text += std::string("misbehave ") + phase.target + " " + action + "\n";
    return text;
}

std::string module_failure(const std::string &text) {
    return R"({"failed":{"code":"module","last_try":false,"text":")" + text + "\"}}";
}

std::string expected_line(const Misbehaviour &misbehaviour, const Phase &phase, const std::string &unchanged) {
    switch (misbehaviour.outcome) {
        case Outcome::unchanged: return unchanged;
        case Outcome::ended: return module_failure(std::string("the module ended the process during ") + phase.running);
        case Outcome::crashed:
            return module_failure(std::string("the module crashed (") + misbehaviour.signal + ") during " +
                                  phase.running);
    }
    return {};
}

// Wine's loader catches an exception raised while a DLL initialises and
// fails the load with it: a crash during LoadLibraryExW is the loader's
// failure, which names the library and then what the loader made of the
// exception. (abort() raises no exception: its handler answers.)
bool crash_fails_the_load(const Misbehaviour &misbehaviour, const Phase &phase) {
#ifdef _WIN32
    return misbehaviour.outcome == Outcome::crashed && std::string_view(misbehaviour.signal).starts_with("EXCEPTION_") &&
           std::string_view(phase.target) == "load";
#else
    (void)misbehaviour;
    (void)phase;
    return false;
#endif
}

// Standard error less every copy of what the module printed: whatever is
// left came from the helper.
std::string without(std::string text, const std::string &printed) {
    if (printed.empty()) return text;
    for (auto at = text.find(printed); at != std::string::npos; at = text.find(printed)) text.erase(at, printed.size());
    return text;
}

HelperRun run(Operation operation, const FakeScenario &scenario, FakeVariant variant, bool hold_stdin_open) {
    HelperOptions options;
    options.environment = scenario.environment();
    options.hold_stdin_open = hold_stdin_open;
    options.timeout_seconds = 30;
    return run_helper(input_for(operation, scenario, variant), options);
}

// The response of the well-behaved module, for each operation and variant.
std::string well_behaved_line(Operation operation, FakeVariant variant) {
    const FakeScenario scenario(kToken);
    const HelperRun answer = run(operation, scenario, variant, false);
    const std::string line = response_line(answer);
    EXPECT_EQ(answer.err, "");
    EXPECT_EQ(line.rfind(operation == Operation::tokens ? R"({"tokens":[{"label":"Contained")" : R"({"signature":")", 0),
              0u)
        << line;
    return line;
}

class ModuleMisbehaviour : public testing::TestWithParam<Misbehaviour> {};

TEST_P(ModuleMisbehaviour, GivesExactlyOneLineInEveryPhase) {
    const Misbehaviour &misbehaviour = GetParam();
    for (const Operation operation : {Operation::tokens, Operation::sign}) {
        for (const Phase &phase : kPhases) {
            if (phase.sign_only && operation == Operation::tokens) continue;
            SCOPED_TRACE(std::string(operation == Operation::tokens ? "tokens" : "sign") + ", at " + phase.target);
            const std::string unchanged = well_behaved_line(operation, phase.variant);
            const FakeScenario scenario(scenario_text(misbehaviour, phase));
            const HelperRun answer = run(operation, scenario, phase.variant, misbehaviour.hold_stdin_open);

            EXPECT_EQ(answer.exit_status, 0) << "signal " << answer.signal;
            const std::string line = response_line(answer);
            if (crash_fails_the_load(misbehaviour, phase)) {
                EXPECT_THAT(line, testing::StartsWith(R"({"failed":{"code":"module","last_try":false,"text":")"
                                                      "Could not load the PKCS#11 library (" +
                                                      scenario.module_path(phase.variant) + ": "));
                EXPECT_THAT(line, testing::EndsWith(")\"}}"));
            } else {
                EXPECT_EQ(line, expected_line(misbehaviour, phase, unchanged));
            }
            EXPECT_TRUE(nlohmann::json::accept(answer.out)) << answer.out;
            EXPECT_EQ(without(answer.err, misbehaviour.printed), "") << answer.err;
            if (misbehaviour.printed_for_sure) {
                EXPECT_NE(answer.err.find(misbehaviour.printed), std::string::npos) << answer.err;
            }
            EXPECT_EQ(answer.out.find(kPin), std::string::npos);
            EXPECT_EQ(answer.err.find(kPin), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleMisbehaviour, testing::ValuesIn(kMisbehaviours),
                         [](const testing::TestParamInfo<Misbehaviour> &info) { return std::string(info.param.name); });

// ---- searches that never end -------------------------------------------------

// Far above what a search of 65 536 handles takes, far below what the
// unbounded search used to reach within its first seconds.
constexpr long kMemoryLimitKib = 256 * 1024;

TEST(EndlessSearch, AnswersInBoundedTimeAndMemory) {
    struct Case {
        const char *name;
        Operation operation;
        const char *directive;
        std::string line;
    };
    const std::string search_failed = module_failure("Function::FindObjects: the search did not end within 65536 objects");
    const Case cases[] = {
        // Every search of the token fails: the token is passed over.
        {"tokens, filled batches", Operation::tokens, "endless-search fill", R"({"tokens":[]})"},
        {"tokens, overstated counts", Operation::tokens, "endless-search overstate", R"({"tokens":[]})"},
        {"sign, every search", Operation::sign, "endless-search fill",
         R"({"failed":{"code":"gone","last_try":false,"text":"no token holds this certificate"}})"},
        // Search 1 reads the certificates; the 2nd is the key search after login.
        {"sign, the key search, filled", Operation::sign, "endless-search fill search=2", search_failed},
        {"sign, the key search, overstated", Operation::sign, "endless-search overstate search=2", search_failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FakeScenario scenario(std::string(kToken) + c.directive + "\n");
        HelperOptions options;
        // Without the call log: nothing here reads it, and logging the
        // thousands of calls of a search takes seconds under Wine.
        options.environment = {{"FAKE_P11_SCENARIO", scenario.scenario_path()}};
        options.timeout_seconds = 20;  // a bound, not a measurement: it takes milliseconds
        const HelperRun answer = run_helper(input_for(c.operation, scenario, FakeVariant::Full), options);
        EXPECT_EQ(answer.exit_status, 0);
        EXPECT_EQ(response_line(answer), c.line);
        EXPECT_LT(answer.peak_memory_kib, kMemoryLimitKib);
        EXPECT_EQ(answer.err, "");
    }
}

// ---- the fixtures a host rehearses with -----------------------------------------

TEST(MisbehaviourFixtures, GiveTheLineTheyStage) {
    struct Case {
        const char *fixture;
        Operation operation;
        std::string serial;
        std::string pin;
        std::string line_start;
        std::string printed;
    };
    const Case cases[] = {
        {"prints-to-stdout", Operation::tokens, "", "", R"({"tokens":[{"label":"Fake Token One")",
         // stdio's buffer goes out after the atexit handlers; on Windows the
         // C runtime's text mode ends the module's printf line in CR LF
#ifdef _WIN32
         "fakepkcs11 loaded\nC_GetTokenInfo called\nfakepkcs11 says goodbye\nbuffered debug line\r\n"},
#else
         "fakepkcs11 loaded\nC_GetTokenInfo called\nfakepkcs11 says goodbye\nbuffered debug line\n"},
#endif
        {"exit-during-initialize", Operation::tokens, "", "",
         module_failure("the module ended the process during C_Initialize"), ""},
#ifdef _WIN32
        {"crash-during-sign", Operation::sign, "FAKE0001", kFakeModuleDefaultPin,
         module_failure("the module crashed (EXCEPTION_ACCESS_VIOLATION) during C_Sign"), ""},
#else
        {"crash-during-sign", Operation::sign, "FAKE0001", kFakeModuleDefaultPin,
         module_failure("the module crashed (SIGSEGV) during C_Sign"), ""},
#endif
        {"endless-search", Operation::tokens, "", "", R"({"tokens":[]})", ""},
        {"fork-holds-pipes", Operation::tokens, "", "", R"({"tokens":[{"label":"Fake Token One")", ""},
        {"slow-pin-pad", Operation::sign, "PINPAD0001", "", R"({"signature":")", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const FakeScenario scenario = FakeScenario::fixture(c.fixture);
        HelperOptions options;
        options.environment = scenario.environment();
        const HelperRun answer =
            run_helper(input_for(c.operation, scenario, FakeVariant::Full, c.serial, c.pin), options);
        EXPECT_EQ(answer.exit_status, 0);
        EXPECT_EQ(response_line(answer).substr(0, c.line_start.size()), c.line_start);
        EXPECT_EQ(answer.err, c.printed);
    }
}

}  // namespace
