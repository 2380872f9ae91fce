#pragma once
// The CK_RV values known by name: their descriptions, the failure code each
// gives and whether a wrong-PIN last try can follow it. The values are listed
// once, in return_values.def, which the fake module reads as well.

#include <string_view>

#include "pkcs11/types.h"
#include "tokens/failure.hpp"

namespace tokens {

struct KnownReturnValue {
    CK_RV value;
    std::string_view name;         // "CKR_PIN_INCORRECT"
    std::string_view description;  // the standard's words; the name where it gives none
    FailureCode code;
    bool last_try_possible;
};

// The entry for `value`, or nullptr when the value is not one of the known
// ones (CKR_OK, unknown and vendor-defined values are not).
const KnownReturnValue *find_known_return_value(CK_RV value);

}  // namespace tokens
