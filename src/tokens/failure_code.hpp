#pragma once
// The failure a request ends with: its code, whether it was the last try,
// and its text. Plain data without the PKCS#11 binding, so that the layer
// that writes it into the response sees nothing of the binding.

#include <string>

namespace tokens {

enum class FailureCode {
    wrong_pin,
    pin_locked,
    pin_expired,
    cancelled,
    gone,
    not_logged_in,
    device_error,
    key_cannot_sign,
    module,
    bad_request,
    other,
};

struct Failure {
    FailureCode code;
    bool last_try = false;
    std::string text;

    friend bool operator==(const Failure &, const Failure &) = default;
};

}  // namespace tokens
