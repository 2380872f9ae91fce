#pragma once
// One line of the call log: "C_Name ARG=VALUE ... -> RV [OUT=VALUE ...]",
// appended to the log file with a single write so that lines from
// processes sharing the file never interleave.

#include <string>
#include <string_view>
#include <vector>

#include "names.hpp"
#include "pkcs11/types.h"

namespace fake {

class LogLine {
public:
    explicit LogLine(Fn fn) : arguments_(function_name(fn)) {}

    LogLine &argument(std::string_view key, std::string_view value);
    LogLine &argument(std::string_view key, unsigned long value);
    LogLine &output(std::string_view key, std::string_view value);
    LogLine &output(std::string_view key, unsigned long value);

    // The complete line, without its line feed.
    std::string text(CK_RV rv) const;

private:
    std::string arguments_;
    std::string outputs_;
};

// Appends `line` and a line feed to the file at `path`; nothing when the
// path is empty. Errors are dropped: the log must never change a result.
void append_to_log(const std::string &path, const std::string &line);

// "NULL/LEN" or "ptr/LEN": a pointer with the length passed beside it.
std::string pointer_with_length(const void *pointer, unsigned long length);
// "NULL" or "ptr".
std::string pointer_text(const void *pointer);
std::string presence_text(bool present);
// "NULL" or "[SIZE]": an output buffer and its size on entry.
std::string buffer_text(const void *buffer, unsigned long size);
// "3.0", "2.40".
std::string version_text(CK_VERSION version);
// Lowercase hex digits, two per byte, nothing for no bytes.
std::string hex_bytes(const unsigned char *bytes, std::size_t length);
// "1,2,3".
std::string number_list(const unsigned long *numbers, std::size_t count);
// A C string in double quotes, with \" \\ and \xNN for other bytes.
std::string quoted(const unsigned char *text);

}  // namespace fake
