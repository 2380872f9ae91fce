#pragma once
// A private key the fake module signs with for real: the fixtures' test-only
// RSA and EC keys, so that a host can verify what it gets back against the
// listed certificate. OpenSSL's libcrypto does the arithmetic; the helper
// itself never links it.

#include <cstddef>
#include <memory>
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
// or what is wrong with it. RSA and EC keys are taken.
std::variant<SharedSigningKey, std::string> load_signing_key(std::span<const unsigned char> pem);

// CKR_OK when the key signs with this mechanism: CKM_RSA_PKCS for an RSA
// key, CKM_ECDSA for an EC key. Otherwise CKR_KEY_TYPE_INCONSISTENT for the
// other family's mechanism and CKR_MECHANISM_INVALID for any other.
CK_RV mechanism_fits(const SigningKey &key, CK_MECHANISM_TYPE mechanism);

// The length of every signature the key makes: the modulus for RSA, r||s
// (twice the order's length) for ECDSA.
std::size_t signature_length(const SigningKey &key);

struct MadeSignature {
    CK_RV rv = CKR_OK;
    std::vector<unsigned char> bytes;  // signature_length() bytes when rv is CKR_OK
};

// Signs `data` as the mechanism (checked by mechanism_fits) has it: a PKCS #1
// v1.5 block of type 1 around the data for CKM_RSA_PKCS (CKR_DATA_LEN_RANGE
// when it does not fit), the raw r||s of the data taken as the hash for
// CKM_ECDSA.
MadeSignature sign_data(const SigningKey &key, CK_MECHANISM_TYPE mechanism, std::span<const unsigned char> data);

}  // namespace fake
