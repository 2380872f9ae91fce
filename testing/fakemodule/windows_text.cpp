/*
 * Converts text between UTF-8 and UTF-16 by asking Windows first for the length and then for the
 * characters, and gives the system's message for an error code in UTF-8 through the same
 * conversion.
 */
#include "windows_text.hpp"

#include <windows.h>

namespace fake {

std::wstring wide_from_utf8(const std::string &text) {
    // MultiByteToWideChar treats a size of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // Passing the size instead of -1 keeps NULs inside the text and counts no terminator; invalid
    // UTF-8 gives 0.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_from_wide(const std::wstring &text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::string system_error_text(unsigned long code) {
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // The system allocated this buffer, so it is copied before LocalFree gives it back.
    std::wstring text(buffer == nullptr ? L"" : buffer, length);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return utf8_from_wide(text);
}

}  // namespace fake
