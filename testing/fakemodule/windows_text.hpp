#pragma once
// Windows only: the conversions between the module's UTF-8 texts (paths,
// environment values) and the UTF-16 of the Win32 API, and the system's
// text for an error code.

#include <string>

namespace fake {

// Empty for text that is not valid UTF-8 (or UTF-16), which then names
// no file and no variable.
std::wstring wide_from_utf8(const std::string &text);
std::string utf8_from_wide(const std::wstring &text);

// FormatMessageW's text for `code` (GetLastError()), in UTF-8, without its
// line end; the number when the system has no text for it.
std::string system_error_text(unsigned long code);

}  // namespace fake
