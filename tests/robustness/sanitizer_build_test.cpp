// Only in the sanitizer build: the binaries the process tests spawn (the
// helper and the fake module) carry AddressSanitizer and
// UndefinedBehaviorSanitizer, and in the environment the suite runs in a
// fault of each kind shows as the process tests would see it.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/helper_process.hpp"

namespace {

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SanitizerBuild, HelperAndFakeModuleAreInstrumented) {
    for (const char *path : {P11BRIDGE_BINARY, FAKE_MODULE_PATH}) {
        SCOPED_TRACE(path);
        const std::string bytes = file_bytes(path);
        ASSERT_FALSE(bytes.empty());
        // References to the runtimes' checks, whether linked in or imported.
        EXPECT_NE(bytes.find("__asan_report_"), std::string::npos);
        EXPECT_NE(bytes.find("__ubsan_handle_"), std::string::npos);
    }
}

TEST(SanitizerBuild, EveryKindOfFaultFailsTheRun) {
    struct Case {
        const char *fault;
        const char *report;
    };
    const Case cases[] = {
        {"heap-overflow", "AddressSanitizer: heap-buffer-overflow"},
        {"use-after-free", "AddressSanitizer: heap-use-after-free"},
        {"leak", "LeakSanitizer: detected memory leaks"},
        {"signed-overflow", "runtime error: signed integer overflow"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        test_support::HelperOptions options;
        options.binary = SANITIZER_CANARY;
        options.environment = {{"CANARY_FAULT", c.fault}};
        const test_support::HelperRun run = test_support::run_helper("", options);
        EXPECT_TRUE(run.exit_status != 0 || run.signal != 0);
        EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
    }
    test_support::HelperOptions options;
    options.binary = SANITIZER_CANARY;
    options.environment = {{"CANARY_FAULT", "none"}};
    const test_support::HelperRun clean = test_support::run_helper("", options);
    EXPECT_EQ(clean.exit_status, 0);
    EXPECT_EQ(clean.err, "");
}

}  // namespace
