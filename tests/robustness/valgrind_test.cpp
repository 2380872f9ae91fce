// The real binary under valgrind memcheck, on the paths a host meets: with
// the fake module (listing, signing, per-signature login, wrong PIN, a token
// pulled out mid-signature, early request failures) and with SoftHSM2
// (listing, RSA and ECDSA signing, wrong PIN). Every run must end with zero
// memcheck errors and no definitely lost block; the suppression file covers
// only code outside this project, each entry with its reason.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/signature_check.hpp"
#include "support/softhsm.hpp"
#include "token_model.hpp"

namespace robustness {
namespace {

using test_support::FakeScenario;
using test_support::HelperOptions;
using test_support::HelperRun;
using test_support::kFakeModuleDefaultPin;
using test_support::kPin;

// The status valgrind exits with when memcheck found an error; it differs from 0, the status
// expect_clean asks for.
constexpr int kMemcheckFailed = 99;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one run leaves behind. Memcheck reports to a file of its own, so run.err holds what the
// helper wrote and can be required to be empty.
struct MemcheckRun {
    HelperRun run;
    std::string log;
};

// Runs the helper once with valgrind as its wrapper and waits for the report. The directory must
// already exist; callers pass the one of their scenario or SoftHSM2 setup.
MemcheckRun run_under_memcheck(const std::string &input, std::vector<std::pair<std::string, std::string>> environment,
                               const std::string &directory) {
    const std::string log = directory + "/memcheck.log";
    // Runs in the same directory share this path. Without the removal, a run in which valgrind
    // failed to start could be judged by the clean summary of the run before.
    std::remove(log.c_str());
    HelperOptions options;
    options.environment = std::move(environment);
    // Definite leaks are counted as errors as well as shown, so one lost block is enough to turn
    // the status into 99. Blocks that are still reachable at exit do not fail a run.
    // VALGRIND_SUPPRESSIONS must be a string literal, since it is joined to the option at compile
    // time.
    options.wrapper = {VALGRIND_PROGRAM,
                       "--tool=memcheck",
                       "--error-exitcode=" + std::to_string(kMemcheckFailed),
                       "--leak-check=full",
                       "--show-leak-kinds=definite",
                       "--errors-for-leak-kinds=definite",
                       "--num-callers=40",
                       "--suppressions=" VALGRIND_SUPPRESSIONS,
                       "--log-file=" + log};
    options.timeout_seconds = 240;
    // The helper has to end before the log is read, because memcheck writes its leak and error
    // summaries at exit.
    MemcheckRun result{test_support::run_helper(input, options), ""};
    result.log = read_text(log);
    return result;
}

// A clean memcheck run: the helper's own status, nothing on stderr, and the
// summary says no error and nothing definitely lost. Returns the response.
std::string expect_clean(const MemcheckRun &m) {
    // These are EXPECT and not ASSERT because the function returns a value; it also means that one
    // bad run reports each check it fails.
    EXPECT_EQ(m.run.signal, 0);
    EXPECT_EQ(m.run.exit_status, 0) << m.log;
    EXPECT_EQ(m.run.err, "");
    EXPECT_NE(m.log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << m.log;
    // When every block was freed, memcheck prints that sentence in place of the leak summary, so
    // either text will do.
    const bool nothing_lost = m.log.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos ||
                              m.log.find("All heap blocks were freed") != std::string::npos;
    EXPECT_TRUE(nothing_lost) << m.log;
    return test_support::response_line(m.run);
}

// Parses without exceptions: text that is not JSON gives a discarded value, reported here together
// with the line.
nlohmann::json parsed(const std::string &line) {
    nlohmann::json response = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(response.is_discarded()) << line;
    return response;
}

// Builds the two lines of a signing request: the JSON object, then the PIN on a line of its own.
// The values are pasted in without escaping, so a quote or backslash in one of them would break
// the JSON.
std::string sign_request(const std::string &module, const std::string &serial, const std::string &fingerprint,
                         const std::string &mechanism, const std::string &data, const std::string &pin) {
    return R"({"op":"sign","module":")" + module + R"(","serial":")" + serial + R"(","label":"","cert":")" +
           fingerprint + R"(","mechanism":")" + mechanism + R"(","data":")" + data + R"(","pin":true})" + "\n" +
           pin + "\n";
}

// ---- the fake module -------------------------------------------------------------

ModelWorld signing_world(bool always_authenticate) {
    // The certificate and the private key share the id 01, which ties them together. The key is
    // hidden, so it is seen only after login.
    ModelToken token;
    token.slot = 1;
    token.label = "Memcheck";
    token.serial = "MEMCHECK0001";
    ModelObject certificate;
    certificate.object_class = kCertificateClass;
    certificate.id_hex = "01";
    certificate.value_file = "rsa-2048.der";
    ModelObject key;
    key.object_class = kPrivateKeyClass;
    key.id_hex = "01";
    key.hidden = true;
    key.always_authenticate = always_authenticate;
    token.objects = {certificate, key};
    return ModelWorld({token});
}

// One request against one scenario. Only the start of the answer is given, because the signature
// or the rest of a token list is not spelled out; a case that gives the whole object also fixes
// the failure text.
struct FakeCase {
    std::string name;
    std::string scenario;  // scenario text (a fixture's, or a model's)
    std::string input;     // with MODULE standing for the module path
    std::string response_start;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// bytes of the object.
void PrintTo(const FakeCase &c, std::ostream *os) { *os << c.name; }

// The module path is not known until a scenario has its directory, so the cases carry a mark that
// is filled in here.
std::string with_module(std::string input, const std::string &module) {
    const std::string mark = "MODULE";
    // The search goes on behind the inserted path. Starting at the same place again would never
    // end for a path that itself contains MODULE.
    for (std::size_t at = input.find(mark); at != std::string::npos; at = input.find(mark, at + module.size()))
        input.replace(at, mark.size(), module);
    return input;
}

// Cuts off the PIN line but keeps the newline of the request. For input without a newline, npos +
// 1 wraps to 0 and the result is empty.
std::string request_line_only(const std::string &input) { return input.substr(0, input.find('\n') + 1); }

std::string fixture_text(const std::string &name) {
    return test_support::fixture_file(name + ".scenario");
}

class MemcheckFakeModule : public testing::TestWithParam<FakeCase> {};

TEST_P(MemcheckFakeModule, NoErrorsAndNothingLost) {
    const FakeCase &c = GetParam();
    // Must stay alive until the run is over: its destructor removes the directory with the module
    // copy, the scenario and the memcheck log.
    const FakeScenario scenario(c.scenario);
    const MemcheckRun m =
        run_under_memcheck(with_module(c.input, scenario.module_path()), scenario.environment(), scenario.directory());
    const std::string line = expect_clean(m);
    // A line shorter than the expected start simply compares unequal, since substr(0, n) cuts n
    // down to what is there.
    EXPECT_EQ(line.substr(0, c.response_start.size()), c.response_start) << line;
}

// The data AAECAw== stands for the four bytes 0, 1, 2, 3, while AAE has three characters and is no
// whole Base64 group. A refused request is still an answer: those cases go through expect_clean
// too, and so need status 0 and an empty stderr. ModuleNotLoadable names its own path, which
// with_module leaves as it is.
std::vector<FakeCase> fake_cases() {
    const std::string rsa = test_support::fixture_fingerprint("rsa-2048.der");
    const std::string plain = signing_world(false).scenario_text();
    const std::string always = signing_world(true).scenario_text();
    const std::string tokens = R"({"op":"tokens","module":"MODULE"})" "\n";
    return {
        {"TwoTokens", fixture_text("two-tokens"), tokens, R"({"tokens":[{"label":"Fake Token One")"},
        {"SlotListGrows", fixture_text("slot-list-grows"), tokens, R"({"tokens":[)"},
        {"TwentyFiveCertificates", fixture_text("twenty-five-certificates"), tokens, R"({"tokens":[)"},
        {"FirstTokenUnreadable", fixture_text("first-token-unreadable"), tokens, R"({"tokens":[)"},
        {"Sign", plain, sign_request("MODULE", "MEMCHECK0001", rsa, "rsa", "AAECAw==", kFakeModuleDefaultPin),
         R"({"signature":")"},
        {"SignAlwaysAuthenticate", always, sign_request("MODULE", "MEMCHECK0001", rsa, "rsa", "AAECAw==", kFakeModuleDefaultPin),
         R"({"signature":")"},
        {"WrongPin", plain, sign_request("MODULE", "MEMCHECK0001", rsa, "rsa", "AAECAw==", "4321"),
         R"({"failed":{"code":"wrong_pin")"},
        {"TokenRemovedDuringSign", fixture_text("token-removed-during-sign"),
         sign_request("MODULE", "REMOVED0001", rsa, "rsa", "AAECAw==", kFakeModuleDefaultPin), R"({"failed":{"code":"gone")"},
        {"TwentyFiveKeys", fixture_text("twenty-five-keys"),
         sign_request("MODULE", "KEYS0025", rsa, "rsa", "AAECAw==", kFakeModuleDefaultPin),
         R"({"failed":{"code":"gone","last_try":false,"text":"25 matching private keys"}})"},
        {"NoRequest", plain, "", R"({"failed":{"code":"bad_request","last_try":false,"text":"no request"}})"},
        {"UnreadableRequest", plain, "{\"op\":\n", R"({"failed":{"code":"bad_request")"},
        {"UnreadableData", plain, sign_request("MODULE", "MEMCHECK0001", rsa, "rsa", "AAE", kFakeModuleDefaultPin),
         R"({"failed":{"code":"bad_request","last_try":false,"text":"unreadable data"}})"},
        {"NoPinLine", plain, request_line_only(sign_request("MODULE", "MEMCHECK0001", rsa, "rsa", "", kFakeModuleDefaultPin)),
         R"({"failed":{"code":"bad_request")"},
        {"ModuleNotLoadable", plain, R"({"op":"tokens","module":"/nonexistent/libp11.so"})" "\n",
         R"({"failed":{"code":"module")"},
    };
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Paths, MemcheckFakeModule, testing::ValuesIn(fake_cases()),
                         [](const testing::TestParamInfo<FakeCase> &info) { return info.param.name; });

// ---- SoftHSM2 ---------------------------------------------------------------------

class MemcheckSoftHsm : public testing::Test {
protected:
    // A token has to be initialised before a key can be added under its label. The two differ in
    // PIN and key kind, so a request that reached the wrong one could not give a signature that
    // verifies.
    void SetUp() override {
        hsm_.init_token("Memcheck RSA", kPin);
        rsa_ = hsm_.add_key("Memcheck RSA", test_support::KeyKind::Rsa2048, {}, kPin);
        hsm_.init_token("Memcheck EC", "5678");
        ec_ = hsm_.add_key("Memcheck EC", test_support::KeyKind::EcP256, {}, "5678");
    }

    // The serial numbers, as a tokens request under memcheck reports them.
    std::string serial_of(const nlohmann::json &list, const std::string &label) {
        // SoftHSM2 chooses the serial when a token is initialised, so it has to be read from a
        // listing. An unknown label fails the test and gives an empty serial.
        for (const auto &token : list["tokens"])
            if (token["label"] == label) return token["serial"];
        ADD_FAILURE() << "no token " << label << " in " << list.dump();
        return {};
    }

    test_support::SoftHsm hsm_;
    test_support::ImportedKey rsa_, ec_;
};

// The listing comes first because each later request takes its serial from it. Every run is a new
// helper process on the same token directory.
TEST_F(MemcheckSoftHsm, ListingSigningAndWrongPin) {
    const std::string module = test_support::SoftHsm::module_path();
    const nlohmann::json list = parsed(expect_clean(run_under_memcheck(
        R"({"op":"tokens","module":")" + module + "\"}\n", hsm_.environment(), hsm_.directory())));
    // Stops the test here, since the signing steps need both serials. SoftHSM2 also offers a slot
    // with an uninitialised token, which must not be in the list.
    ASSERT_EQ(list["tokens"].size(), 2u) << list.dump();

    const test_support::Bytes message = {'m', 'e', 'm', 'c', 'h', 'e', 'c', 'k'};
    // The two mechanisms take different input: RSA is given the DigestInfo, which is padded and
    // signed as it stands, and ECDSA the bare 32-byte hash.
    const test_support::Bytes digest_info = test_support::sha256_digest_info(message);
    const test_support::Bytes hash = test_support::sha256_of(message);
    {
        SCOPED_TRACE("RSA");
        const nlohmann::json response = parsed(expect_clean(run_under_memcheck(
            sign_request(module, serial_of(list, "Memcheck RSA"), rsa_.fingerprint, "rsa",
                         test_support::base64_text(digest_info), kPin),
            hsm_.environment(), hsm_.directory())));
        ASSERT_TRUE(response.contains("signature")) << response.dump();
        // Checked against the certificate of the imported key, so a well-formed signature by
        // another key fails as well.
        EXPECT_TRUE(test_support::verify_rsa_pkcs1(
            rsa_.certificate_der, digest_info, test_support::bytes_of_base64(response["signature"])));
    }
    {
        SCOPED_TRACE("ECDSA");
        const nlohmann::json response = parsed(expect_clean(run_under_memcheck(
            sign_request(module, serial_of(list, "Memcheck EC"), ec_.fingerprint, "ecdsa",
                         test_support::base64_text(hash), "5678"),
            hsm_.environment(), hsm_.directory())));
        ASSERT_TRUE(response.contains("signature")) << response.dump();
        EXPECT_TRUE(test_support::verify_ecdsa_raw(ec_.certificate_der, hash,
                                                   test_support::bytes_of_base64(response["signature"])));
    }
    {
        SCOPED_TRACE("wrong PIN");
        // Runs last, so the failed login cannot disturb the signing runs. The helper must report
        // the refusal in its response and still exit with 0.
        const nlohmann::json response = parsed(expect_clean(run_under_memcheck(
            sign_request(module, serial_of(list, "Memcheck RSA"), rsa_.fingerprint, "rsa",
                         test_support::base64_text(digest_info), "9999"),
            hsm_.environment(), hsm_.directory())));
        EXPECT_EQ(response["failed"]["code"], "wrong_pin") << response.dump();
    }
}

}  // namespace
}  // namespace robustness
