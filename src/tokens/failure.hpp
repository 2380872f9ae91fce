#pragma once
// The failure a request ends with, and how errors of the PKCS#11 layer
// become one.

#include <string>

#include "pkcs11/error.hpp"
#include "pkcs11/functions.hpp"
#include "tokens/failure_code.hpp"

namespace tokens {

// A request the helper cannot carry out as it stands; `text` says why.
Failure bad_request(std::string text);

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

}  // namespace tokens
