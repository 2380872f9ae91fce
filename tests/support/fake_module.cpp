/*
 * Gives each scenario a private directory with its scenario file and call log, and removes it when
 * the object ends. The module finds both files through the variables of environment(), which have
 * to be set in the process that loads it. module_path() puts a copy of the library beside them,
 * and log() and calls() read back what was recorded.
 */
#include "fake_module.hpp"

#include <filesystem>
#include <stdexcept>

#include "common/secret_buffer.hpp"
#include "support/files.hpp"

namespace test_support {
namespace {

// Scenario texts hold PINs; the copies made here are wiped before they are
// freed, like the module does with its own.
void wipe(std::string &text) {
    // Growing to the full capacity does not reallocate, and it brings bytes left behind the
    // current end into the wipe.
    text.resize(text.capacity());
    common::secure_wipe(text.data(), text.size());
    text.clear();
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Looks at the start of each line, after blanks, so the word inside a quoted label does not count.
// A last line without a newline is looked at too.
bool has_base_dir(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line.substr(first, 9) == "base-dir " ) return true;
    }
    return false;
}

// The built library of a variant: the others lie beside fakepkcs11's file,
// with -v2 and -nolist after its name (libfakepkcs11-v2.so,
// fakepkcs11-v2.dll).
std::filesystem::path library_of(FakeVariant variant) {
    const std::filesystem::path full = FAKE_MODULE_PATH;
    if (variant == FakeVariant::Full) return full;
    const std::string name = full.filename().string();
    // Splits libfakepkcs11.so into libfakepkcs11 and .so, so that the extra goes between them; a
    // prefix such as lib stays in the stem.
    const std::string stem = name.substr(0, name.find("fakepkcs11") + std::string_view("fakepkcs11").size());
    const std::string suffix = name.substr(stem.size());
    const std::string extra = variant == FakeVariant::V2Only ? "-v2" : "-nolist";
    return full.parent_path() / (stem + extra + suffix);
}

}  // namespace

FakeScenario::FakeScenario(std::string_view scenario_text) {
    directory_ = make_private_directory("fake-p11");
    scenario_path_ = directory_ + "/test.scenario";
    log_path_ = directory_ + "/calls.log";
    // Relative file: paths keep naming the fixture files.
    const std::string base_dir = "base-dir " + quoted(FAKE_SCENARIO_DIR) + "\n";
    std::string text;
    // Reserves room for everything at once. If the text grew by reallocation, the old buffer would
    // be freed with the PINs still in it.
    text.reserve(scenario_text.size() + 1 + base_dir.size());
    text.append(scenario_text);
    if (!has_base_dir(scenario_text)) {
        // Without this newline, base-dir would become part of the scenario's last line.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += base_dir;
    }
    // The destructor does not run for an object whose constructor throws, so the text and the
    // directory are dealt with here.
    try {
        write_file(scenario_path_, text);
        write_file(log_path_, "");
    } catch (...) {
        wipe(text);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
    wipe(text);
}

FakeScenario FakeScenario::fixture(std::string_view name) {
    std::string text = fixture_file(std::string(name) + ".scenario");
    FakeScenario scenario(text);
    wipe(text);
    return scenario;
}

FakeScenario::FakeScenario(FakeScenario &&other) noexcept
    : directory_(std::move(other.directory_)),
      scenario_path_(std::move(other.scenario_path_)),
      log_path_(std::move(other.log_path_)) {
    // A moved-from string may still hold its text; cleared, it tells the destructor that the
    // directory now belongs to the new object.
    other.directory_.clear();
}

FakeScenario::~FakeScenario() {
    if (directory_.empty()) return;
    std::error_code ignored;  // a directory left behind in the temp dir is harmless
    std::filesystem::remove_all(directory_, ignored);
}

std::string FakeScenario::module_path(FakeVariant variant) const {
    const std::filesystem::path source = library_of(variant);
    const std::filesystem::path copy = std::filesystem::path(directory_) / source.filename();
    // Copied at the first call and reused afterwards. The variants have different file names, so
    // their copies can lie side by side.
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(source, copy);
    // Forward slashes on Windows too, so the path can be pasted into a JSON request without
    // escaping.
    return copy.generic_string();
}

std::vector<std::pair<std::string, std::string>> FakeScenario::environment() const {
    return {{"FAKE_P11_SCENARIO", scenario_path_}, {"FAKE_P11_LOG", log_path_}};
}

void FakeScenario::apply_to_this_process() const {
    for (const auto &[name, value] : environment()) set_environment_variable(name, value);
}

std::vector<std::string> FakeScenario::log() const {
    std::string text;
    try {
        text = read_file(log_path_);
    } catch (const std::runtime_error &) {
        return {};  // no call has been logged yet
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A newline at the end adds no empty entry, but an empty line in between is kept: two lines
    // that both end in a newline give two entries.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> FakeScenario::calls() const {
    std::vector<std::string> names;
    // The name is the text before the first space; a line without a space is taken whole.
    for (const std::string &line : log()) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

void FakeScenario::clear_log() const { write_file(log_path_, ""); }

// A file in the tests' own directory hides one of the same name in the shared scenario directory.
std::string fixture_file(std::string_view file_name) {
    const std::string test_only = std::string(FAKE_TEST_SCENARIO_DIR) + "/" + std::string(file_name);
    if (std::filesystem::exists(test_only)) return read_file(test_only);
    return read_file(std::string(FAKE_SCENARIO_DIR) + "/" + std::string(file_name));
}

}  // namespace test_support
