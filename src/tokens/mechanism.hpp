#pragma once
// The signing mechanism family of a request, and the CK_MECHANISM it becomes.

#include <cstddef>
#include <optional>

#include "pkcs11/types.h"

namespace tokens {

// rsa: CKM_RSA_PKCS over a DigestInfo; ecdsa: CKM_ECDSA over a hash;
// rsa_pss: CKM_RSA_PKCS_PSS over a hash; eddsa: CKM_EDDSA over the message.
enum class Mechanism { rsa, ecdsa, rsa_pss, eddsa };

// The PSS parameter for a hash of `hash_length` bytes: SHA-256, SHA-384 or
// SHA-512 (chosen by the length), MGF1 of the same hash, a salt as long as
// the hash. nullopt for any other length.
std::optional<CK_RSA_PKCS_PSS_PARAMS> pss_parameters_for(std::size_t hash_length);

// The mechanism to sign `data_length` bytes with, and the parameter it
// points to. Held together because the CK_MECHANISM points into it, so it
// is neither copied nor moved.
class SignMechanism {
public:
    SignMechanism(Mechanism mechanism, std::size_t data_length);
    SignMechanism(const SignMechanism &) = delete;
    SignMechanism &operator=(const SignMechanism &) = delete;

    CK_MECHANISM *get() { return &mechanism_; }

private:
    CK_RSA_PKCS_PSS_PARAMS pss_{};
    CK_MECHANISM mechanism_{};
};

}  // namespace tokens
