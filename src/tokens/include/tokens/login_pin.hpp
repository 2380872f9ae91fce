#pragma once
// The PIN as C_Login receives it: absent (NULL pointer, length 0) or present
// (a pointer, even for an empty PIN, and its length). A present PIN is the
// PIN line's own buffer, taken over rather than copied: while the module
// runs, the PIN is in one place only, wiped when the holder goes away.

#include <optional>
#include <utility>

#include "common/secret_buffer.hpp"
#include "pkcs11/types.h"

namespace tokens {

class LoginPin {
public:
    static LoginPin absent() { return LoginPin(); }
    static LoginPin taking(common::SecretBuffer line) {
        LoginPin pin;
        // An empty PIN is still a pointer: a buffer without room has none,
        // so it gets one byte of its own.
        pin.line_.emplace(line.capacity() == 0 ? common::SecretBuffer(1) : std::move(line));
        return pin;
    }

    CK_UTF8CHAR *data() { return line_ ? line_->data() : nullptr; }
    // A PIN line holds at most a kilobyte: its size fits any CK_ULONG.
    CK_ULONG size() const { return line_ ? static_cast<CK_ULONG>(line_->size()) : 0; }

private:
    LoginPin() = default;
    std::optional<common::SecretBuffer> line_;
};

}  // namespace tokens
