#pragma once
// A module path as a key: paths compare component by component, so repeated
// separators, a trailing separator and "." components make no difference.
// ".." is kept as it is; nothing is resolved against the file system.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tokens {

class ModulePath {
public:
    explicit ModulePath(std::string_view path);

    // The components joined by single separators, with a leading separator
    // when the path had one: "/opt/a//b/./lib.so" gives "/opt/a/b/lib.so".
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
