#include "helper_process.hpp"

#include <gtest/gtest.h>

// What the tests check of every run, the same for the POSIX and the Windows
// way of starting the helper.

namespace test_support {

void expect_clean_exit(const HelperRun &run, int status) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, status);
    EXPECT_EQ(run.err, "");
}

std::string response_line(const HelperRun &run) {
    EXPECT_FALSE(run.out.empty()) << "no output; stderr: " << run.err;
    if (run.out.empty()) return {};
    EXPECT_EQ(run.out.back(), '\n') << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "more than one line: " << run.out;
    return run.out.substr(0, run.out.size() - 1);
}

}  // namespace test_support
