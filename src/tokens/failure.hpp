#pragma once
// The failure a request ends with, and how errors of the PKCS#11 layer
// become one.

#include <string>

#include "pkcs11/error.hpp"
#include "pkcs11/functions.hpp"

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

// The text of an error, as it reaches the response.
std::string describe_error(const p11::Pkcs11Error &error);

// The failure an error gives. `final_try` says whether the token reported
// CKF_USER_PIN_FINAL_TRY; it only matters for the wrong-PIN return values.
Failure classify_failure(const p11::Pkcs11Error &error, bool final_try);

// Whether the token in `slot` reports CKF_USER_PIN_FINAL_TRY. Anything that
// goes wrong while asking counts as no.
bool read_final_try(const p11::FunctionList &functions, CK_SLOT_ID slot);

}  // namespace tokens
