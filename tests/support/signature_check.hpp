#pragma once
// Signature checks with OpenSSL against a certificate's public key, and the
// inputs a host builds for the mechanisms.

#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

Bytes sha256_of(const Bytes &message);
Bytes sha384_of(const Bytes &message);
Bytes sha512_of(const Bytes &message);
// The DER DigestInfo of SHA-256 with the digest of `message`: what a host
// signs with CKM_RSA_PKCS.
Bytes sha256_digest_info(const Bytes &message);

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

Bytes base64_decode_openssl(const std::string &text);
std::string base64_encode_openssl(const Bytes &bytes);

}  // namespace test_support
