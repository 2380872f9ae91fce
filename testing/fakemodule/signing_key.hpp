#pragma once
// A private key the fake module signs with for real: the fixtures' test-only
// RSA, EC and Ed25519 keys, so that a host can verify what it gets back
// against the listed certificate. OpenSSL's libcrypto does the arithmetic; the helper
// itself never links it. A build without libcrypto (Windows) still loads the
// keys, so that a scenario with them stages everything up to the signature,
// and fails only where the arithmetic is needed.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pkcs11/types.h"

namespace fake {

class SigningKey;
// Shared: the copies of an object made by count= sign with one key.
using SharedSigningKey = std::shared_ptr<const SigningKey>;

// The key in a PEM file's bytes (any text before the PEM block is skipped),
// or what is wrong with it. RSA, EC, Ed25519 and Ed448 keys are taken.
std::variant<SharedSigningKey, std::string> load_signing_key(std::span<const unsigned char> pem);

// CKR_OK when the key signs with this mechanism: CKM_RSA_PKCS or
// CKM_RSA_PKCS_PSS for an RSA key, CKM_ECDSA for an EC key, CKM_EDDSA for an
// EdDSA key. Otherwise CKR_KEY_TYPE_INCONSISTENT for another family's
// mechanism and CKR_MECHANISM_INVALID for any other. Without libcrypto the
// family is not known and every mechanism is taken: the signature fails.
CK_RV mechanism_fits(const SigningKey &key, CK_MECHANISM_TYPE mechanism);

// The length of every signature the key makes: the modulus for RSA, r||s
// (twice the order's length) for ECDSA, 64 bytes for Ed25519 and 114 for
// Ed448. Or, in a build that cannot sign with the key, why not.
std::variant<std::size_t, std::string> signature_length(const SigningKey &key);

// A mechanism as C_SignInit took it: its type, and for CKM_RSA_PKCS_PSS its
// parameter.
struct SignMechanism {
    CK_MECHANISM_TYPE type = 0;
    std::optional<CK_RSA_PKCS_PSS_PARAMS> pss;
};

struct MadeSignature {
    CK_RV rv = CKR_OK;
    std::vector<unsigned char> bytes;  // signature_length() bytes when rv is CKR_OK
};

// Signs `data` as the mechanism (checked by mechanism_fits) has it: a PKCS #1
// v1.5 block of type 1 around the data for CKM_RSA_PKCS (CKR_DATA_LEN_RANGE
// when it does not fit), RSASSA-PSS of the data taken as the hash for
// CKM_RSA_PKCS_PSS (CKR_MECHANISM_PARAM_INVALID for a hash or MGF other than
// SHA-256, SHA-384 or SHA-512, CKR_DATA_LEN_RANGE for data not as long as
// the hash), the raw r||s of the data taken as the hash for CKM_ECDSA, and
// pure EdDSA of the data as the message for CKM_EDDSA. Only for a key whose
// signature_length() is a length.
MadeSignature sign_data(const SigningKey &key, const SignMechanism &mechanism, std::span<const unsigned char> data);

}  // namespace fake
