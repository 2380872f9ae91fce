#pragma once
// A module path as a key: paths compare component by component, so repeated
// separators, a trailing separator and "." components make no difference.
// ".." is kept as it is; nothing is resolved against the file system.
//
// On Windows, "/" and "\" both separate, and names compare without regard
// to ASCII case ("C:\Tokens\Vendor.DLL" is "c:/tokens/vendor.dll"); letters
// beyond ASCII compare as they are spelled, which is enough for the paths
// hosts send (the file system's own folding is per volume). The prefix
// keeps its meaning: a drive letter ("C:\", and "C:" alone, which is
// relative to that drive's current folder), a UNC "\\server\share" (two
// leading separators, unlike POSIX where they are one), or a single leading
// separator (the root of the current drive).
//
// The rules of either system can be asked for on any system (the tests
// check both); the default is the system's own.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/path_style.hpp"

namespace tokens {

// Whether a request's module path is absolute: it starts with "/" (both
// systems), or on Windows with "\" (a rooted path or UNC) or a drive letter,
// ":" and a separator. A relative path would make the loader search for
// the library.
bool is_absolute_module_path(std::string_view path,
                             platform::PathStyle style = platform::native_path_style()) noexcept;

class ModulePath {
public:
    explicit ModulePath(std::string_view path, platform::PathStyle style = platform::native_path_style());

    // The prefix and the components joined by single separators:
    // "/opt/a//b/./lib.so" gives "/opt/a/b/lib.so"; on Windows
    // "C:/Tokens//Vendor.dll" gives "c:\tokens\vendor.dll".
    const std::string &normalized() const { return normalized_; }

    friend bool operator==(const ModulePath &, const ModulePath &) = default;
    // Spelled out rather than a defaulted <=>: the libc++ of Xcode releases
    // still in use has no three-way comparison of std::string.
    friend bool operator<(const ModulePath &a, const ModulePath &b) { return a.normalized_ < b.normalized_; }

private:
    std::string normalized_;
};

}  // namespace tokens

template <>
struct std::hash<tokens::ModulePath> {
    // Equal paths have equal normalized forms, so hashing that form agrees
    // with the equality.
    std::size_t operator()(const tokens::ModulePath &path) const noexcept {
        return std::hash<std::string>{}(path.normalized());
    }
};
