#pragma once
// UTF-8 paths as the wide-character API wants them (the windows/ files'
// own helper).

#include <optional>
#include <string>

#include <windows.h>

namespace platform {

// The UTF-16 form of `text`; nullopt for bytes that are not UTF-8, which
// fail rather than turn into replacement characters (that would name
// another file).
inline std::optional<std::wstring> utf16_of(const std::string &text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) != length)
        return std::nullopt;
    return wide;
}

}  // namespace platform
