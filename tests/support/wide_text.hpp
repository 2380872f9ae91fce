/*
 * Each conversion calls the Win32 function twice, first without a buffer to learn the length and
 * then to fill a string of exactly that length, and throws std::runtime_error when the sizing call
 * reports failure.
 */
#pragma once
// UTF-8 to UTF-16 and back, for the Windows test support: the Win32 calls
// take UTF-16, the tests speak UTF-8.

#include <windows.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

inline std::wstring widened(std::string_view utf8) {
    // MultiByteToWideChar fails on a zero length, so without this an empty string would throw
    // instead of giving an empty one.
    if (utf8.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    if (size <= 0) throw std::runtime_error("not UTF-8: " + std::string(utf8));
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

inline std::string narrowed(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The input length is explicit, so the size counts no terminating null.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                           nullptr);
    if (size <= 0) throw std::runtime_error("not UTF-16");
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace test_support
