#pragma once
// The helper never finalises a module, so what a real module allocates stays
// allocated until the process ends, and LeakSanitizer (in the sanitizer
// suite) reports it as the helper's leak, partly from libraries the module
// loaded and unloaded again, which no suppression can name. The helper's
// own leaks are checked with the fake module and SoftHSM2; the helper runs
// of these tests leave leak detection out.

#include <cstdlib>
#include <string>
#include <utility>

namespace test_support {

inline std::pair<std::string, std::string> module_leaks_not_reported() {
    const char *options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":detect_leaks=0"};
}

}  // namespace test_support
