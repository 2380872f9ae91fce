#include "tokens/classify.hpp"

#include <type_traits>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "tokens/return_values.hpp"

namespace tokens {
namespace {

std::string describe_return_value(CK_RV value) {
    if (const KnownReturnValue *known = find_known_return_value(value)) return std::string(known->description);
    if (value >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED(" + common::hex_number(value) + ")";
    return "Unknown error code: " + common::hex_number(value);
}

FailureCode code_of(CK_RV value) {
    const KnownReturnValue *known = find_known_return_value(value);
    return known != nullptr ? known->code : FailureCode::other;
}

bool last_try_possible(CK_RV value) {
    const KnownReturnValue *known = find_known_return_value(value);
    return known != nullptr && known->last_try_possible;
}

}  // namespace

std::string describe_error(const p11::Pkcs11Error &error) {
    return std::visit(
        [](const auto &e) -> std::string {
            using Kind = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Kind, p11::LoadFailed>) {
                // The loader's message may quote file names from the library,
                // which need not be UTF-8; the response must be.
                return "Could not load the PKCS#11 library (" + common::replace_invalid_utf8(e.message) + ")";
            } else if constexpr (std::is_same_v<Kind, p11::NotRegularFile>) {
                return "the module path does not name a regular file";
            } else if constexpr (std::is_same_v<Kind, p11::ReturnValue>) {
                return "Function::" + std::string(p11::function_name(e.function)) +
                       ": PKCS11 error: " + describe_return_value(e.value);
            } else if constexpr (std::is_same_v<Kind, p11::NullFunction>) {
                return "Calling a NULL function pointer";
            } else if constexpr (std::is_same_v<Kind, p11::MissingSymbol>) {
                return "Missing PKCS#11 symbol: " + e.name;
            } else {
                static_assert(std::is_same_v<Kind, p11::EndlessAnswers>);
                return "Function::" + std::string(p11::function_name(e.function)) + ": " + e.what;
            }
        },
        error);
}

Failure classify_failure(const p11::Pkcs11Error &error, bool final_try) {
    Failure failure{FailureCode::module, false, describe_error(error)};
    if (const auto *returned = std::get_if<p11::ReturnValue>(&error)) {
        failure.code = code_of(returned->value);
        failure.last_try = final_try && last_try_possible(returned->value);
    }
    return failure;
}

Failure classify_failure(const p11::Pkcs11Error &error, const PinState &pin) {
    Failure failure = classify_failure(error, pin.final_try);
    if (failure.code == FailureCode::wrong_pin && pin.locked) {
        failure.code = FailureCode::pin_locked;
        failure.last_try = false;
    }
    return failure;
}

PinState read_pin_state(const p11::FunctionList &functions, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    // A NULL entry or any failure counts as neither flag: the flags only
    // sharpen a failure that is already being reported.
    if (!functions.get_token_info(slot, &info).ok()) return PinState{};
    return PinState{(info.flags & CKF_USER_PIN_FINAL_TRY) != 0, (info.flags & CKF_USER_PIN_LOCKED) != 0};
}

Failure classify_on_token(const p11::Pkcs11Error &error, const p11::FunctionList &functions, CK_SLOT_ID slot) {
    return classify_failure(error, read_pin_state(functions, slot));
}

}  // namespace tokens
