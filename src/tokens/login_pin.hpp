#pragma once
// The PIN as C_Login receives it: absent (NULL pointer, length 0) or present
// (a pointer, even for an empty PIN, and its length). A present PIN is held
// in a copy of its own, wiped when the holder goes away.

#include <algorithm>
#include <optional>

#include "common/secret_buffer.hpp"
#include "pkcs11/types.h"

namespace tokens {

class LoginPin {
public:
    static LoginPin absent() { return LoginPin(); }
    static LoginPin copy_of(const common::SecretBuffer &line) {
        LoginPin pin;
        // At least one byte of room, so that an empty PIN is still a pointer.
        pin.copy_.emplace(std::max<std::size_t>(line.size(), 1));
        pin.copy_->append(line.data(), line.size());
        return pin;
    }

    CK_UTF8CHAR *data() { return copy_ ? copy_->data() : nullptr; }
    // A PIN line holds at most a kilobyte: its size fits any CK_ULONG.
    CK_ULONG size() const { return copy_ ? static_cast<CK_ULONG>(copy_->size()) : 0; }

private:
    LoginPin() = default;
    std::optional<common::SecretBuffer> copy_;
};

}  // namespace tokens
