#include "tokens/module_path.hpp"

namespace tokens {
namespace {

using platform::PathStyle;

bool is_separator(char c, PathStyle style) noexcept { return c == '/' || (style == PathStyle::windows && c == '\\'); }

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_drive_letter(std::string_view path) noexcept {
    return path.size() >= 2 && ascii_lower(path[0]) >= 'a' && ascii_lower(path[0]) <= 'z' && path[1] == ':';
}

// Appends the part before the first component in its normal spelling ("/",
// or on Windows "c:", "c:\", "\", "\\") and gives how much of `path` it took.
std::size_t append_prefix(std::string_view path, PathStyle style, std::string &normalized) {
    const char separator = style == PathStyle::windows ? '\\' : '/';
    std::size_t taken = 0;
    if (style == PathStyle::windows && starts_with_drive_letter(path)) {
        normalized += ascii_lower(path[0]);
        normalized += ':';
        taken = 2;
    }
    if (taken < path.size() && is_separator(path[taken], style)) {
        normalized += separator;
        // Two leading separators open a UNC path on Windows.
        if (style == PathStyle::windows && taken == 0 && path.size() > 1 && is_separator(path[1], style))
            normalized += separator;
    }
    return taken;
}

}  // namespace

bool is_absolute_module_path(std::string_view path, PathStyle style) noexcept {
    if (path.empty()) return false;
    if (path.front() == '/') return true;
    if (style != PathStyle::windows) return false;
    return path.front() == '\\' || (starts_with_drive_letter(path) && path.size() > 2 && is_separator(path[2], style));
}

ModulePath::ModulePath(std::string_view path, PathStyle style) {
    const bool fold_case = style == PathStyle::windows;
    const char separator = style == PathStyle::windows ? '\\' : '/';
    normalized_.reserve(path.size());
    std::size_t start = append_prefix(path, style, normalized_);
    const std::size_t prefix_size = normalized_.size();
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end], style)) ++end;
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (normalized_.size() > prefix_size) normalized_ += separator;
            for (const char c : component) normalized_ += fold_case ? ascii_lower(c) : c;
        }
        start = end + 1;
    }
}

}  // namespace tokens
