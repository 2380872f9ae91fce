#pragma once
// The signing mechanisms a request may name: one row each, read by the
// request parser (the name), the sign flow (the data rule and its refusal)
// and the signing itself (the CKM value and its parameter).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "pkcs11/types.h"

namespace tokens {

enum class Mechanism { rsa, ecdsa, rsa_pss, eddsa };

// How a mechanism's CK_MECHANISM parameter is made.
enum class MechanismParameter {
    none,            // NULL, length 0
    pss_for_length,  // CK_RSA_PKCS_PSS_PARAMS chosen by the hash length (pss_parameters_for)
};

struct MechanismRow {
    Mechanism mechanism;
    std::string_view name;  // as the request spells it
    CK_MECHANISM_TYPE type;
    MechanismParameter parameter;
    // Whether data of this length can be signed; a length it refuses is
    // answered with `refusal` before the module is opened.
    bool (*data_fits)(std::size_t length);
    std::string_view refusal;
};

// The PSS parameter for a hash of `hash_length` bytes: SHA-256, SHA-384 or
// SHA-512 (chosen by the length), MGF1 of the same hash, a salt as long as
// the hash. nullopt for any other length.
constexpr std::optional<CK_RSA_PKCS_PSS_PARAMS> pss_parameters_for(std::size_t hash_length) {
    switch (hash_length) {
        case 32: return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, 32};
        case 48: return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA384, CKG_MGF1_SHA384, 48};
        case 64: return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA512, CKG_MGF1_SHA512, 64};
        default: return std::nullopt;
    }
}

// rsa: CKM_RSA_PKCS over a DigestInfo; ecdsa: CKM_ECDSA over a hash;
// rsa-pss: CKM_RSA_PKCS_PSS over a hash, whose length names the hash
// function; eddsa: CKM_EDDSA over the message. Every other length is the
// module's to judge.
inline constexpr std::array<MechanismRow, 4> kMechanisms{{
    {Mechanism::rsa, "rsa", CKM_RSA_PKCS, MechanismParameter::none, [](std::size_t) { return true; }, {}},
    {Mechanism::ecdsa, "ecdsa", CKM_ECDSA, MechanismParameter::none, [](std::size_t) { return true; }, {}},
    {Mechanism::rsa_pss, "rsa-pss", CKM_RSA_PKCS_PSS, MechanismParameter::pss_for_length,
     [](std::size_t length) { return pss_parameters_for(length).has_value(); },
     "rsa-pss data must be a SHA-256, SHA-384 or SHA-512 hash"},
    {Mechanism::eddsa, "eddsa", CKM_EDDSA, MechanismParameter::none, [](std::size_t) { return true; }, {}},
}};

// The row of `mechanism`.
const MechanismRow &mechanism_row(Mechanism mechanism);

// The mechanism the request spells `name`, or nullopt.
std::optional<Mechanism> mechanism_named(std::string_view name);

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
