#pragma once
// One test's world for the fake PKCS#11 module: a fresh temporary directory
// holding the scenario file, the call log and a private copy of the module
// library (a copy has its own state, so tests in one process never share a
// module instance).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

enum class FakeVariant {
    Full,    // exports C_GetInterface and C_GetFunctionList
    V2Only,  // exports C_GetFunctionList only
    NoList,  // exports C_GetInterface only
};

class FakeScenario {
public:
    // Writes `scenario_text` as the scenario file. Relative `file:` paths in
    // it resolve against the fixture directory of the fake module.
    explicit FakeScenario(std::string_view scenario_text);
    // The fixture <name>.scenario: a rehearsal fixture of
    // testing/fakemodule/fixtures/ or a test-only one of
    // tests/fakemodule/scenarios/ (see fixture_file).
    static FakeScenario fixture(std::string_view name);
    ~FakeScenario();
    FakeScenario(FakeScenario &&) noexcept;
    FakeScenario(const FakeScenario &) = delete;
    FakeScenario &operator=(const FakeScenario &) = delete;

    // Path of this scenario's own copy of the module library.
    std::string module_path(FakeVariant variant = FakeVariant::Full) const;
    const std::string &scenario_path() const { return scenario_path_; }
    const std::string &log_path() const { return log_path_; }
    const std::string &directory() const { return directory_; }

    // FAKE_P11_SCENARIO and FAKE_P11_LOG, for a spawned helper.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Sets the same variables in this process, for in-process tests.
    void apply_to_this_process() const;

    // The log lines so far.
    std::vector<std::string> log() const;
    // The function names of the log lines so far ("C_Login", ...).
    std::vector<std::string> calls() const;
    // Empties the log.
    void clear_log() const;

private:
    FakeScenario() = default;
    std::string directory_;
    std::string scenario_path_;
    std::string log_path_;
};

// The bytes of a fixture file, e.g. "rsa-2048.der": from
// tests/fakemodule/scenarios/, whose scenarios only the tests use (they hand
// out fixed signatures that the tests compare), or else from
// testing/fakemodule/fixtures/, the rehearsal fixtures installed for host
// developers, with the certificates and keys every scenario names.
std::string fixture_file(std::string_view file_name);

}  // namespace test_support
