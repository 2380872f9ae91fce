// PIN hygiene, proved on the running helper: with the scanner preloaded
// (pin_scan.c), no copy of the PIN may be left anywhere in the helper's
// writable memory when it starts writing the response, and no heap block
// may go back to the allocator still holding it. The PIN must not show in
// stdout, stderr or the fake module's log either. First the scanner is
// shown to find each kind of copy, on a probe that leaves them on purpose.
// Last, a child that the module forks holds no PIN either.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/digests.hpp"
#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "token_model.hpp"

namespace robustness {
namespace {

using test_support::FakeScenario;
using test_support::HelperOptions;
using test_support::HelperRun;

constexpr unsigned char kScanMask = 0x5A;  // as pin_scan.c unmasks it

std::string masked_bytes(const std::string &pin) {
    std::string masked;
    for (char c : pin) masked += static_cast<char>(static_cast<unsigned char>(c) ^ kScanMask);
    return masked;
}

std::string masked_hex(const std::string &pin) { return test_support::hex_of(masked_bytes(pin)); }

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run of `binary` with the scanner preloaded; returns the run and the
// scanner's report.
std::pair<HelperRun, std::string> scanned_run(const std::string &input, const std::string &pin,
                                              std::vector<std::pair<std::string, std::string>> environment,
                                              const std::string &directory, const std::string &binary) {
    const std::string report = directory + "/pin-scan.report";
    std::remove(report.c_str());
    // The scanner's own setting must not be a copy of the PIN itself.
    const std::string masked = masked_hex(pin);
    EXPECT_EQ(masked.find(pin), std::string::npos) << "choose another mask for this PIN";
    environment.push_back({"LD_PRELOAD", PIN_SCAN_LIBRARY});
    environment.push_back({"P11_PIN_SCAN_MASKED", masked});
    environment.push_back({"P11_PIN_SCAN_REPORT", report});
    HelperOptions options;
    options.environment = std::move(environment);
    options.binary = binary;
    HelperRun run = test_support::run_helper(input, options);
    return {std::move(run), read_text(report)};
}

// ---- the scanner finds what a probe leaves ---------------------------------

struct ProbeCase {
    const char *mode;
    const char *finding;  // a line of the report that must be there; "" for none
};

TEST(PinScanner, FindsEveryKindOfLeftCopy) {
    const std::string pin = "probe-PIN-0123456789-abcdef";
    const ProbeCase cases[] = {
        {"clean", ""},
        {"heap", " in [heap]"},
        {"stack", " in [stack]"},
        {"static", "pin_scan_probe"},
        {"freed", "holding the PIN by free"},
        {"realloc", "holding the PIN by realloc"},
    };
    const FakeScenario directory("");  // a temporary directory for the report
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.mode);
        auto [run, report] =
            scanned_run("", pin, {{"PROBE_MODE", c.mode}}, directory.directory(), PIN_SCAN_PROBE);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "done\n");
        EXPECT_NE(report.find("scan: "), std::string::npos) << report;
        if (*c.finding == '\0') {
            EXPECT_NE(report.find(" 0 hits"), std::string::npos) << report;
            EXPECT_EQ(report.find("released"), std::string::npos) << report;
        } else {
            EXPECT_NE(report.find(c.finding), std::string::npos) << report;
        }
    }
}

// ---- the helper leaves none ---------------------------------------------------

// A PIN of `length` printable bytes, none of them a line end.
std::string pin_of_length(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> printable(0x21, 0x7E);
    std::string pin;
    while (pin.size() < length) pin += static_cast<char>(printable(random));
    return pin;
}

struct PinPath {
    std::string name;
    std::string token_pin;       // what the token accepts ("" for the PIN sent)
    bool always_authenticate = false;
    int private_keys = 1;
    std::string cert_file = "rsa-2048.der";  // the certificate asked for
    std::string response_start;  // how the response must begin
};

ModelWorld world_for(const PinPath &path, const std::string &pin) {
    ModelToken token;
    token.slot = 4;
    token.label = "PIN Hygiene";
    token.serial = "HYGIENE0001";
    token.pin = path.token_pin.empty() ? pin : path.token_pin;
    ModelObject certificate;
    certificate.object_class = kCertificateClass;
    certificate.id_hex = "01";
    certificate.value_file = "rsa-2048.der";
    token.objects.push_back(certificate);
    for (int i = 0; i < path.private_keys; ++i) {
        ModelObject key;
        key.object_class = kPrivateKeyClass;
        key.id_hex = "01";
        key.hidden = true;
        key.always_authenticate = path.always_authenticate;
        token.objects.push_back(key);
    }
    return ModelWorld({token});
}

class PinHygiene : public testing::TestWithParam<std::size_t> {};

TEST_P(PinHygiene, NoCopyOfThePinIsLeftOnAnyPath) {
    const std::size_t length = GetParam();
    const std::string pin = length == 6 ? std::string("Zq8#vK") : pin_of_length(length, 1023);
    const PinPath paths[] = {
        {"success", "", false, 1, "rsa-2048.der", R"({"signature":")"},
        {"wrong PIN", "not-the-pin-at-all", false, 1, "rsa-2048.der",
         R"({"failed":{"code":"wrong_pin","last_try":false,"text":"Function::Login: PKCS11 error: )"},
        {"always authenticate", "", true, 1, "rsa-2048.der", R"({"signature":")"},
        {"key count", "", false, 2, "rsa-2048.der",
         R"({"failed":{"code":"gone","last_try":false,"text":"2 matching private keys"}})"},
        {"certificate not found", "", false, 1, "ec-p256.der",
         R"({"failed":{"code":"gone","last_try":false,"text":"no token holds this certificate"}})"},
    };
    for (const PinPath &path : paths) {
        SCOPED_TRACE(path.name + ", PIN of " + std::to_string(pin.size()) + " bytes");
        const ModelWorld world = world_for(path, pin);
        const FakeScenario scenario(world.scenario_text());
        const std::string input = R"({"op":"sign","module":")" + scenario.module_path() +
                                  R"(","serial":"HYGIENE0001","label":"","cert":")" +
                                  test_support::fixture_fingerprint(path.cert_file) +
                                  R"(","mechanism":"rsa","data":"AAECAw==","pin":true})" + "\n" + pin + "\n";
        auto [run, report] =
            scanned_run(input, pin, scenario.environment(), scenario.directory(), P11BRIDGE_BINARY);

        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        const std::string line = test_support::response_line(run);
        EXPECT_EQ(line.substr(0, path.response_start.size()), path.response_start) << line;
        EXPECT_NE(report.find("scan: "), std::string::npos) << "the scan did not run: " << report;
        EXPECT_NE(report.find(" 0 hits"), std::string::npos) << report;
        EXPECT_EQ(report.find("released"), std::string::npos) << report;
        EXPECT_NE(report.find("dumpable 0, core limit 0\n"), std::string::npos) << report;
        EXPECT_EQ(run.out.find(pin), std::string::npos);
        EXPECT_EQ(run.err.find(pin), std::string::npos);
        const std::string log = read_text(scenario.log_path());
        if (path.cert_file == "rsa-2048.der") {
            EXPECT_NE(log.find("C_Login"), std::string::npos) << "the PIN never reached the module";
        }
        EXPECT_EQ(log.find(pin), std::string::npos);
    }
}

// PIN lines that the sign flow never hands to the module: one after a
// request whose data is unreadable (left unread, but already in the input
// buffer when both lines come in one read), and one a byte too long.
TEST(UnusedPinLine, LeavesNoCopy) {
    const std::string pin = pin_of_length(1023, 7);
    struct Case {
        const char *name;
        std::string data;
        std::string pin_line;
        const char *text;
    };
    const Case cases[] = {
        {"unreadable data", "AAAA=", pin, "unreadable data"},
        {"PIN line over the limit", "AAAA", pin + "x", "no PIN line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PinPath path{"unused", "", false, 1, "rsa-2048.der", ""};
        const FakeScenario scenario(world_for(path, pin).scenario_text());
        const std::string input = R"({"op":"sign","module":")" + scenario.module_path() +
                                  R"(","serial":"HYGIENE0001","label":"","cert":")" +
                                  test_support::fixture_fingerprint("rsa-2048.der") + R"(","mechanism":"rsa","data":")" +
                                  c.data + R"(","pin":true})" + "\n" + c.pin_line + "\n";
        auto [run, report] = scanned_run(input, pin, scenario.environment(), scenario.directory(), P11BRIDGE_BINARY);
        EXPECT_EQ(test_support::response_line(run),
                  std::string(R"({"failed":{"code":"bad_request","last_try":false,"text":")") + c.text + "\"}}");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_NE(report.find(" 0 hits"), std::string::npos) << report;
        EXPECT_EQ(report.find("released"), std::string::npos) << report;
    }
}

// A module that crashes or ends the process while it holds the PIN: the
// handler wipes every live secret before it writes the failure line, and
// the scan runs at that write, from the signal (or exit) path itself.
TEST(PinHygieneOnCrash, TheHandlerLeavesNoCopy) {
    const std::string pin = pin_of_length(1023, 99);
    struct Case {
        const char *misbehave;
        const char *text;
    };
    const Case cases[] = {
        {"misbehave C_Sign crash", "the module crashed (SIGSEGV) during C_Sign"},
        {"misbehave C_Sign abort", "the module crashed (SIGABRT) during C_Sign"},
        {"misbehave C_Login crash", "the module crashed (SIGSEGV) during C_Login"},
        {"misbehave C_Sign exit 3", "the module ended the process during C_Sign"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.misbehave);
        const PinPath path{"crash", "", false, 1, "rsa-2048.der", ""};
        const FakeScenario scenario(world_for(path, pin).scenario_text() + c.misbehave + "\n");
        const std::string input = R"({"op":"sign","module":")" + scenario.module_path() +
                                  R"(","serial":"HYGIENE0001","label":"","cert":")" +
                                  test_support::fixture_fingerprint("rsa-2048.der") +
                                  R"(","mechanism":"rsa","data":"AAECAw==","pin":true})" + "\n" + pin + "\n";
        auto [run, report] = scanned_run(input, pin, scenario.environment(), scenario.directory(), P11BRIDGE_BINARY);
        EXPECT_EQ(test_support::response_line(run),
                  std::string(R"({"failed":{"code":"module","last_try":false,"text":")") + c.text + "\"}}");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(report.find("scan: "), std::string::npos) << "the scan did not run: " << report;
        EXPECT_NE(report.find(" 0 hits"), std::string::npos) << report;
        EXPECT_EQ(report.find("released"), std::string::npos) << report;
        EXPECT_NE(report.find("dumpable 0, core limit 0\n"), std::string::npos) << report;
        // A call is logged as it returns; the one that crashes is not.
        const std::string last_logged = std::string(c.misbehave).find("C_Login") == std::string::npos ? "C_Login" : "C_Logout";
        EXPECT_NE(read_text(scenario.log_path()).find(last_logged), std::string::npos) << "the PIN never reached the module";
    }
}

// ---- a child the module forks ---------------------------------------------------

// A child forked without exec keeps a copy of the helper's memory as it was
// at the fork, and can read it at leisure once the helper has answered. The
// pages that hold the PIN are not handed on to it. The same probe must find
// the PIN where the helper keeps it in ordinary memory (the request's data,
// decoded, made of the PIN's bytes): a probe that can find nothing proves
// nothing.

// `bytes` as a scenario text of \xNN escapes.
std::string escaped_text(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += std::string("\\x") + digits[byte >> 4] + digits[byte & 0x0F];
    }
    return text;
}

// Whether the process `pid` still runs (a zombie has ended: nobody of
// ours reaps the child, it was handed on when the helper ended).
bool still_running(long pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

// The scan's report once the child has written it and ended; the child is
// ended by its pid when it does not within the deadline.
std::string wait_for_report(const std::string &report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string found;
    while (std::chrono::steady_clock::now() < deadline && found.empty()) {
        if (std::ifstream(report).good()) found = read_text(report);
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long pid = std::atol(read_text(report + ".pid").c_str());
    while (pid > 0 && still_running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pid > 0 && still_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (found.empty()) ADD_FAILURE() << "no report from the forked child";
    return found;
}

TEST(PinInAForkedChild, NoChildForkedInACallHoldsThePin) {
    const std::string pin = "fork-probe-PIN-5d1e0c";
    struct Case {
        const char *name;
        const char *call;
        bool pin_in_data;    // the control: the PIN also in ordinary memory
        const char *finding;  // the report's last line
    };
    const Case cases[] = {
        {"forked in C_Initialize", "C_Initialize", false, "no PIN found"},
        {"forked in C_Login", "C_Login", false, "no PIN found"},
        {"forked in C_Sign", "C_Sign", false, "no PIN found"},
        {"control: forked in C_Initialize, the data made of the PIN", "C_Initialize", true, "PIN found"},
    };
    const std::string masked = masked_bytes(pin);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PinPath path{"fork", "", false, 1, "rsa-2048.der", ""};
        const FakeScenario directory("");
        const std::string report = directory.directory() + "/fork-scan.report";
        const FakeScenario scenario(world_for(path, pin).scenario_text() + "misbehave " + c.call + " call=1 fork-scan \"" +
                                    escaped_text(masked) + "\" \"" + report + "\"\n");
        const std::string data =
            c.pin_in_data ? test_support::base64_text(test_support::Bytes(pin.begin(), pin.end())) : "AAECAw==";
        const std::string input = R"({"op":"sign","module":")" + scenario.module_path() +
                                  R"(","serial":"HYGIENE0001","label":"","cert":")" +
                                  test_support::fixture_fingerprint("rsa-2048.der") + R"(","mechanism":"rsa","data":")" +
                                  data + R"(","pin":true})" + "\n" + pin + "\n";
        HelperOptions options;
        options.environment = scenario.environment();
        const HelperRun run = test_support::run_helper(input, options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(test_support::response_line(run).rfind(R"({"signature":")", 0), 0u) << run.out;

        const std::string found = wait_for_report(report);
        EXPECT_NE(found.find("scanned "), std::string::npos) << found;
        EXPECT_NE(found.find(" mappings, "), std::string::npos) << found;
        EXPECT_EQ(found.substr(found.rfind('\n', found.size() - 2) + 1), std::string(c.finding) + "\n") << found;
        EXPECT_EQ(found.find("did not end"), std::string::npos) << found;
    }
}

INSTANTIATE_TEST_SUITE_P(PinLengths, PinHygiene, testing::Values(std::size_t{6}, std::size_t{1023}),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             return info.param == 6 ? std::string("ShortPin") : std::string("LongestPin");
                         });

}  // namespace
}  // namespace robustness
