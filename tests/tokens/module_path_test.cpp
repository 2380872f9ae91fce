#include "tokens/module_path.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace tokens {
namespace {

struct PathPair {
    const char *a;
    const char *b;
    bool same;
};

void PrintTo(const PathPair &pair, std::ostream *os) { *os << '"' << pair.a << "\" and \"" << pair.b << '"'; }

class ModulePathEquality : public ::testing::TestWithParam<PathPair> {};

// The hash keys the module registry and the order keys the token lock
// table, so both must agree with the equality.
TEST_P(ModulePathEquality, ComparesComponentByComponentAndHashesAndOrdersAlike) {
    const PathPair &pair = GetParam();
    const ModulePath a(pair.a), b(pair.b);
    EXPECT_EQ(a == b, pair.same) << a.normalized() << " vs " << b.normalized();
    EXPECT_EQ(!(a < b) && !(b < a), pair.same) << a.normalized() << " vs " << b.normalized();
    if (pair.same) {
        EXPECT_EQ(std::hash<ModulePath>{}(a), std::hash<ModulePath>{}(b));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModulePathEquality,
    ::testing::Values(PathPair{"/opt/a//b/./lib.dylib", "/opt/a/b/lib.dylib", true},
                      PathPair{"/opt/m//lib.so", "/opt/m/lib.so", true},
                      PathPair{"/opt/m/", "/opt/m", true},
                      PathPair{"//opt///m/.", "/opt/m", true},
                      PathPair{"/./opt/m", "/opt/m", true},
                      PathPair{"/", "//", true},
                      // ".." is a component like any other: nothing is resolved.
                      PathPair{"/opt/x/../m/lib.so", "/opt/m/lib.so", false},
                      PathPair{"/opt/../lib.so", "/opt/../lib.so", true},
                      PathPair{"/opt/m/lib.so", "/opt/M/lib.so", false},
                      PathPair{"/opt/m/lib.so", "/opt/m/lib.so.1", false},
                      PathPair{"/opt/m/.lib.so", "/opt/m/lib.so", false},
                      PathPair{"/opt/m/...", "/opt/m", false},
                      // A relative spelling never equals an absolute one.
                      PathPair{"opt/m", "/opt/m", false}),
    [](const auto &info) { return (info.param.same ? "Same" : "Different") + std::to_string(info.index); });

TEST(ModulePath, NormalizedFormJoinsComponentsWithSingleSeparators) {
    EXPECT_EQ(ModulePath("/opt/a//b/./lib.dylib/").normalized(), "/opt/a/b/lib.dylib");
    EXPECT_EQ(ModulePath("/").normalized(), "/");
    EXPECT_EQ(ModulePath("").normalized(), "");
}

}  // namespace
}  // namespace tokens
