#pragma once
// The failure a request ends with: its code, whether it was the last try,
// and its text. Plain data without the PKCS#11 binding, so that the layer
// that writes it into the response sees nothing of the binding.

#include <string>
#include <string_view>
#include <utility>

namespace tokens {

// Every failure code, once: each entry is the enumerator and, spelled the
// same, the code's name in the response.
#define P11BRIDGE_FAILURE_CODES(code) \
    code(wrong_pin)                   \
    code(pin_locked)                  \
    code(pin_expired)                 \
    code(cancelled)                   \
    code(gone)                        \
    code(not_logged_in)               \
    code(device_error)                \
    code(key_cannot_sign)             \
    code(module)                      \
    code(bad_request)                 \
    code(other)

enum class FailureCode {
#define P11BRIDGE_FAILURE_ENUMERATOR(name) name,
    P11BRIDGE_FAILURE_CODES(P11BRIDGE_FAILURE_ENUMERATOR)
#undef P11BRIDGE_FAILURE_ENUMERATOR
};

// The code as the response writes it ("wrong_pin", ..., "other").
constexpr std::string_view failure_code_name(FailureCode code) noexcept {
    switch (code) {
#define P11BRIDGE_FAILURE_NAME(name) \
    case FailureCode::name: return #name;
        P11BRIDGE_FAILURE_CODES(P11BRIDGE_FAILURE_NAME)
#undef P11BRIDGE_FAILURE_NAME
    }
    return "other";  // not reached for a valid code
}

struct Failure {
    FailureCode code;
    bool last_try = false;
    std::string text;

    friend bool operator==(const Failure &, const Failure &) = default;
};

// A request the helper cannot carry out as it stands; `text` says why.
inline Failure bad_request(std::string text) { return Failure{FailureCode::bad_request, false, std::move(text)}; }

}  // namespace tokens
