/*
 * Checks how module paths compare, hash, order, print and count as absolute under POSIX and
 * Windows rules. The path style is passed in rather than taken from the host, so both halves of
 * the tables run on either platform. One table feeds pairs of spellings through ModulePath and
 * holds its equality, order and hash to a single expected answer; the other gives raw text to
 * is_absolute_module_path. The tests share no mutable state and can run in any order.
 */
#include "tokens/module_path.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace tokens {
namespace {

using platform::PathStyle;

// The result also goes into generated test names, so it must stay free of spaces and punctuation,
// which googletest rejects there.
const char *style_name(PathStyle style) { return style == PathStyle::windows ? "Windows" : "Posix"; }

struct PathPair {
    PathStyle style;
    const char *a;
    const char *b;
    bool same;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PathPair. Without it a failing row would be shown as raw bytes.
void PrintTo(const PathPair &pair, std::ostream *os) {
    *os << style_name(pair.style) << ": \"" << pair.a << "\" and \"" << pair.b << '"';
}

class ModulePathEquality : public ::testing::TestWithParam<PathPair> {};

// The hash keys the module registry and the order keys the token lock
// table, so both must agree with the equality.
TEST_P(ModulePathEquality, ComparesComponentByComponentAndHashesAndOrdersAlike) {
    const PathPair &pair = GetParam();
    const ModulePath a(pair.a, pair.style), b(pair.b, pair.style);
    EXPECT_EQ(a == b, pair.same) << a.normalized() << " vs " << b.normalized();
    // An ordered container treats two keys as the same when neither sorts before the other, so a
    // differing pair must sort one way or the other.
    EXPECT_EQ(!(a < b) && !(b < a), pair.same) << a.normalized() << " vs " << b.normalized();
    if (pair.same) {
        // Only equal pairs are checked: equal keys must hash alike, but unequal ones may collide
        // without breaking a hash table.
        EXPECT_EQ(std::hash<ModulePath>{}(a), std::hash<ModulePath>{}(b));
    }
}

constexpr PathStyle kPosix = PathStyle::posix;
constexpr PathStyle kWindows = PathStyle::windows;

INSTANTIATE_TEST_SUITE_P(
    Table, ModulePathEquality,
    ::testing::Values(PathPair{kPosix, "/opt/a//b/./lib.dylib", "/opt/a/b/lib.dylib", true},
                      PathPair{kPosix, "/opt/m//lib.so", "/opt/m/lib.so", true},
                      PathPair{kPosix, "/opt/m/", "/opt/m", true},
                      PathPair{kPosix, "//opt///m/.", "/opt/m", true},
                      PathPair{kPosix, "/./opt/m", "/opt/m", true},
                      PathPair{kPosix, "/", "//", true},
                      // ".." is a component like any other: nothing is resolved.
                      PathPair{kPosix, "/opt/x/../m/lib.so", "/opt/m/lib.so", false},
                      PathPair{kPosix, "/opt/../lib.so", "/opt/../lib.so", true},
                      PathPair{kPosix, "/opt/m/lib.so", "/opt/M/lib.so", false},
                      PathPair{kPosix, "/opt/m/lib.so", "/opt/m/lib.so.1", false},
                      PathPair{kPosix, "/opt/m/.lib.so", "/opt/m/lib.so", false},
                      PathPair{kPosix, "/opt/m/...", "/opt/m", false},
                      // A relative spelling never equals an absolute one.
                      PathPair{kPosix, "opt/m", "/opt/m", false},
                      // A backslash is part of a POSIX name, and C: a name like any other.
                      PathPair{kPosix, "/opt\\m", "/opt/m", false},
                      PathPair{kPosix, "C:/m.dll", "c:/m.dll", false},
                      // Windows: either separator, ASCII case ignored.
                      PathPair{kWindows, "C:\\Tokens\\Vendor.DLL", "c:/tokens/vendor.dll", true},
                      PathPair{kWindows, "C:\\a\\\\b\\.\\m.dll\\", "c:/a/b/m.dll", true},
                      PathPair{kWindows, "/opt/m.dll", "\\OPT\\M.DLL", true},
                      PathPair{kWindows, "\\\\Server\\Share\\m.dll", "//server/share/M.dll", true},
                      PathPair{kWindows, "C:\\x\\..\\m.dll", "C:\\m.dll", false},
                      // The prefix keeps its meaning: another drive, a UNC
                      // share and the current drive's root are three places.
                      PathPair{kWindows, "C:\\m.dll", "D:\\m.dll", false},
                      PathPair{kWindows, "\\\\server\\share\\m.dll", "\\server\\share\\m.dll", false},
                      PathPair{kWindows, "C:\\m.dll", "\\m.dll", false},
                      // "C:m.dll" is relative to the drive's current folder.
                      PathPair{kWindows, "C:m.dll", "C:\\m.dll", false},
                      PathPair{kWindows, "c:m.dll", "C:M.DLL", true},
                      // Letters beyond ASCII keep their case.
                      PathPair{kWindows, "C:\\\xc3\x89t\\m.dll", "C:\\\xc3\xa9t\\m.dll", false}),
    [](const auto &info) {
        // The index keeps names unique where rows share a style and outcome: row 0 becomes
        // PosixSame0, and the first Windows row, after fifteen POSIX ones, WindowsSame15.
        // Inserting a row renumbers those after it.
        return std::string(style_name(info.param.style)) + (info.param.same ? "Same" : "Different") +
               std::to_string(info.index);
    });

TEST(ModulePath, NormalizedFormJoinsComponentsWithSingleSeparators) {
    EXPECT_EQ(ModulePath("/opt/a//b/./lib.dylib/", kPosix).normalized(), "/opt/a/b/lib.dylib");
    // The root has no components yet keeps its separator, while the empty path in the next check
    // stays empty, so the two remain distinct.
    EXPECT_EQ(ModulePath("/", kPosix).normalized(), "/");
    EXPECT_EQ(ModulePath("", kPosix).normalized(), "");
    EXPECT_EQ(ModulePath("C:/Tokens//Vendor.dll", kWindows).normalized(), "c:\\tokens\\vendor.dll");
    // The two leading separators survive and the trailing one goes. Collapsing the leading pair
    // would turn a share into a folder on the current drive.
    EXPECT_EQ(ModulePath("//Server/Share/", kWindows).normalized(), "\\\\server\\share");
}

struct AbsolutenessCase {
    PathStyle style;
    const char *path;
    bool absolute;
};

class ModulePathAbsoluteness : public ::testing::TestWithParam<AbsolutenessCase> {};

TEST_P(ModulePathAbsoluteness, OnlyAPathTheLoaderNeedNotSearchForIsAbsolute) {
    EXPECT_EQ(is_absolute_module_path(GetParam().path, GetParam().style), GetParam().absolute) << GetParam().path;
}

// On Windows a drive counts only as a letter, a colon and a separator: "C:m.dll" lacks the
// separator and "1:\\m.dll" the letter. A leading separator is enough without a drive. Under POSIX
// the first character must be a slash, so a leading space makes a path relative.
INSTANTIATE_TEST_SUITE_P(Table, ModulePathAbsoluteness,
                         ::testing::Values(AbsolutenessCase{kPosix, "/opt/m.so", true},
                                           AbsolutenessCase{kPosix, "", false},
                                           AbsolutenessCase{kPosix, "lib/m.so", false},
                                           AbsolutenessCase{kPosix, " /m.so", false},
                                           AbsolutenessCase{kPosix, "\\m.so", false},
                                           AbsolutenessCase{kPosix, "C:/m.so", false},
                                           AbsolutenessCase{kWindows, "/opt/m.dll", true},
                                           AbsolutenessCase{kWindows, "\\opt\\m.dll", true},
                                           AbsolutenessCase{kWindows, "\\\\server\\share\\m.dll", true},
                                           AbsolutenessCase{kWindows, "C:\\m.dll", true},
                                           AbsolutenessCase{kWindows, "z:/m.dll", true},
                                           AbsolutenessCase{kWindows, "C:m.dll", false},
                                           AbsolutenessCase{kWindows, "C:", false},
                                           AbsolutenessCase{kWindows, "m.dll", false},
                                           AbsolutenessCase{kWindows, ".\\m.dll", false},
                                           AbsolutenessCase{kWindows, "1:\\m.dll", false},
                                           AbsolutenessCase{kWindows, "", false}),
                         [](const auto &info) {
                             return std::string(style_name(info.param.style)) +
                                    (info.param.absolute ? "Absolute" : "Relative") + std::to_string(info.index);
                         });

}  // namespace
}  // namespace tokens
