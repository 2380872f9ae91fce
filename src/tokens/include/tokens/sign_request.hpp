#pragma once
// The fields of a sign request, as the host sent them and as the sign flow
// carries them out.

#include <string>

#include "tokens/mechanism.hpp"

namespace tokens {

struct SignRequest {
    std::string module;
    std::string serial;
    std::string label;
    std::string cert;  // SHA-256 fingerprint, lowercase hex
    Mechanism mechanism = Mechanism::rsa;
    std::string data;  // Base64
    bool pin = false;  // whether a PIN line follows the request line

    friend bool operator==(const SignRequest &, const SignRequest &) = default;
};

}  // namespace tokens
