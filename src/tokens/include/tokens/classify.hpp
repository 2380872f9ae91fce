#pragma once
// How an error of the PKCS#11 layer becomes the failure a request ends
// with.

#include <string>

#include "pkcs11/error.hpp"
#include "pkcs11/functions.hpp"
#include "tokens/failure.hpp"

namespace tokens {

// The text of an error, as it reaches the response.
std::string describe_error(const p11::Pkcs11Error &error);

// The failure an error gives. `final_try` says whether the token reported
// CKF_USER_PIN_FINAL_TRY; it only matters for the wrong-PIN return values.
Failure classify_failure(const p11::Pkcs11Error &error, bool final_try);

// What the token's flags say about the user PIN, read right after an error.
struct PinState {
    bool final_try = false;  // CKF_USER_PIN_FINAL_TRY
    bool locked = false;     // CKF_USER_PIN_LOCKED
};

// The failure an error gives on a token in `pin` state. A wrong PIN on a
// token whose PIN is now locked is `pin_locked` (with the same text): the
// try that locks must not read as one the user may repeat.
Failure classify_failure(const p11::Pkcs11Error &error, const PinState &pin);

// The PIN flags of the token in `slot`. Anything that goes wrong while
// asking counts as neither flag.
PinState read_pin_state(const p11::FunctionList &functions, CK_SLOT_ID slot);

// The failure an error of a call on the token in `slot` gives, with the PIN
// flags the token reports right after it. Every caller that weighs an error
// by the token's state comes through here, so that the flags are read once
// per error and always at this point.
Failure classify_on_token(const p11::Pkcs11Error &error, const p11::FunctionList &functions, CK_SLOT_ID slot);

}  // namespace tokens
