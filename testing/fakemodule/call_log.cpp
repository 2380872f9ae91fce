/*
 * Builds a call's log line in two strings and formats the values that go into it. The first string
 * starts with the function's name and grows with each argument(), output() grows the second, and
 * text() joins them around the return value, so the order of argument() and output() calls
 * relative to each other does not matter. The free functions turn pointers, versions, bytes and
 * numbers into text that can be passed as a value.
 */
#include "call_log.hpp"

#include <cstdio>

#include "system_files.hpp"

namespace fake {

// The value goes in unescaped: a line feed in it would split the log line, which quoted() prevents
// by writing it as \x0a.
LogLine &LogLine::argument(std::string_view key, std::string_view value) {
    arguments_ += ' ';
    arguments_ += key;
    arguments_ += '=';
    arguments_ += value;
    return *this;
}

LogLine &LogLine::argument(std::string_view key, unsigned long value) { return argument(key, std::to_string(value)); }

LogLine &LogLine::output(std::string_view key, std::string_view value) {
    outputs_ += ' ';
    outputs_ += key;
    outputs_ += '=';
    outputs_ += value;
    return *this;
}

LogLine &LogLine::output(std::string_view key, unsigned long value) { return output(key, std::to_string(value)); }

std::string LogLine::text(CK_RV rv) const { return arguments_ + " -> " + return_value_text(rv) + outputs_; }

void append_to_log(const std::string &path, const std::string &line) {
    if (path.empty()) return;
    // The line feed is joined on first so that the line and its end go out in one append_to_file()
    // call.
    append_to_file(path, line + '\n');
}

std::string pointer_with_length(const void *pointer, unsigned long length) {
    return (pointer == nullptr ? "NULL/" : "ptr/") + std::to_string(length);
}

std::string pointer_text(const void *pointer) { return presence_text(pointer != nullptr); }

std::string presence_text(bool present) { return present ? "ptr" : "NULL"; }

std::string buffer_text(const void *buffer, unsigned long size) {
    if (buffer == nullptr) return "NULL";
    // Appended rather than "[" + ...: MinGW's GCC 12 warns (-Wrestrict) on
    // a one-character literal put before a temporary string.
    std::string text = "[";
    text += std::to_string(size);
    return text + "]";
}

std::string version_text(CK_VERSION version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

std::string hex_bytes(const unsigned char *bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: 0x3a gives "3", then "a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

std::string number_list(const unsigned long *numbers, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(numbers[i]);
    }
    return text;
}

// Reads up to the first NUL, so the pointer must be non-null and the text terminated.
std::string quoted(const unsigned char *text) {
    std::string out = "\"";
    for (; *text != 0; ++text) {
        const unsigned char c = *text;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for exactly a backslash, x, two digits and the NUL; a byte never needs more
            // than two digits.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace fake
