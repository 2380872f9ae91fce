#pragma once
// Signature checks with OpenSSL against a certificate's public key, and the
// inputs a host builds for the mechanisms (support/digests.hpp). POSIX
// builds only: the Windows build has no OpenSSL.

#include "support/digests.hpp"

namespace test_support {

// PKCS #1 v1.5: `signature` decrypts to exactly `signed_input` (a DigestInfo).
bool verify_rsa_pkcs1(const Bytes &certificate_der, const Bytes &signed_input, const Bytes &signature);
// ECDSA over `hash`, with the signature as the raw r||s that CKM_ECDSA returns.
bool verify_ecdsa_raw(const Bytes &certificate_der, const Bytes &hash, const Bytes &r_and_s);

// RSA-PSS over `hash` (32, 48 or 64 bytes: SHA-256, SHA-384 or SHA-512),
// with MGF1 of the same hash and a salt as long as the hash.
bool verify_rsa_pss(const Bytes &certificate_der, const Bytes &hash, const Bytes &signature);
// Pure EdDSA (Ed25519 or Ed448, as the certificate's key is) over `message`.
bool verify_eddsa(const Bytes &certificate_der, const Bytes &message, const Bytes &signature);

// The DER SubjectPublicKeyInfo of a certificate; empty when the DER does not
// parse as a certificate.
Bytes public_key_info_of(const Bytes &certificate_der);

// The modulus and public exponent of a certificate's RSA key, big-endian
// without leading zeros; both empty when the key is not RSA.
struct RsaPublicNumbers {
    Bytes modulus;
    Bytes exponent;
};
RsaPublicNumbers rsa_public_numbers_of(const Bytes &certificate_der);

}  // namespace test_support
