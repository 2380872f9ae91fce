// Only in the sanitizer build: the binaries the process tests spawn (the
// helper and the fake module) carry AddressSanitizer and
// UndefinedBehaviorSanitizer, and in the environment the suite runs in a
// fault of each kind shows as the process tests would see it. A check the
// stage has turned off (no LeakSanitizer on macOS; container-overflow where
// GoogleTest is not instrumented, or without libc++) is skipped, saying so.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/helper_process.hpp"

namespace {

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether ASAN_OPTIONS, as the stage set it for every process, turns `flag` off.
bool asan_option_off(const std::string &flag) {
    const char *options = std::getenv("ASAN_OPTIONS");
    return options != nullptr && std::string(":").append(options).append(":").find(":" + flag + "=0:") != std::string::npos;
}

bool built_with_libcxx() {
#ifdef _LIBCPP_VERSION
    return true;
#else
    return false;
#endif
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

struct Fault {
    const char *name;      // CANARY_FAULT
    const char *report;    // what the sanitizer writes to stderr
    std::string skipped;   // why this stage cannot show it, or empty
};

std::vector<Fault> faults() {
    std::string no_leaks;
#ifdef __APPLE__
    no_leaks = "Apple's clang has no LeakSanitizer";
#endif
    if (no_leaks.empty() && asan_option_off("detect_leaks")) no_leaks = "this stage runs with detect_leaks=0";
    std::string no_containers;
    if (!built_with_libcxx()) no_containers = "only libc++ marks a vector's spare capacity";
    else if (asan_option_off("detect_container_overflow")) no_containers = "this stage runs with detect_container_overflow=0";
    return {
        {"heap-overflow", "AddressSanitizer: heap-buffer-overflow", ""},
        {"use-after-free", "AddressSanitizer: heap-use-after-free", ""},
        {"leak", "LeakSanitizer: detected memory leaks", no_leaks},
        {"spare-capacity", "AddressSanitizer: container-overflow", no_containers},
        {"signed-overflow", "runtime error: signed integer overflow", ""},
    };
}

class SanitizerFault : public testing::TestWithParam<Fault> {};

TEST_P(SanitizerFault, FailsTheRunWithItsReport) {
    const Fault &fault = GetParam();
    if (!fault.skipped.empty()) GTEST_SKIP() << fault.name << " is not checked here: " << fault.skipped;
    test_support::HelperOptions options;
    options.binary = SANITIZER_CANARY;
    options.environment = {{"CANARY_FAULT", fault.name}};
    const test_support::HelperRun run = test_support::run_helper("", options);
    EXPECT_TRUE(run.exit_status != 0 || run.signal != 0);
    EXPECT_NE(run.err.find(fault.report), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SanitizerFault, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != '\0'; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

TEST(SanitizerBuild, CleanRunPassesSilently) {
    test_support::HelperOptions options;
    options.binary = SANITIZER_CANARY;
    options.environment = {{"CANARY_FAULT", "none"}};
    const test_support::HelperRun clean = test_support::run_helper("", options);
    EXPECT_EQ(clean.exit_status, 0);
    EXPECT_EQ(clean.err, "");
}

}  // namespace
