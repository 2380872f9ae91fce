#pragma once
// The PIN as C_Login receives it: absent (NULL pointer, length 0) or present
// (a pointer, even for an empty PIN, and its length). A present PIN is held
// in a copy of its own, wiped when the holder goes away. Its length is a
// CK_ULONG from the start: a line too long for one (above 4 GiB - 1 on
// Windows) gives no PIN.

#include <algorithm>
#include <optional>

#include "common/secret_buffer.hpp"
#include "pkcs11/types.h"
#include "pkcs11/ulong_size.hpp"

namespace tokens {

class LoginPin {
public:
    static LoginPin absent() { return LoginPin(); }
    static std::optional<LoginPin> copy_of(const common::SecretBuffer &line) {
        const std::optional<CK_ULONG> size = p11::ulong_size(line.size());
        if (!size) return std::nullopt;
        LoginPin pin;
        // At least one byte of room, so that an empty PIN is still a pointer.
        pin.copy_.emplace(std::max<std::size_t>(line.size(), 1));
        pin.copy_->append(line.data(), line.size());
        pin.size_ = *size;
        return pin;
    }

    CK_UTF8CHAR *data() { return copy_ ? copy_->data() : nullptr; }
    CK_ULONG size() const { return size_; }

private:
    LoginPin() = default;
    std::optional<common::SecretBuffer> copy_;
    CK_ULONG size_ = 0;
};

}  // namespace tokens
