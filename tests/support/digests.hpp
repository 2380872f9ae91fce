#pragma once
// The hashes and the Base64 the tests compute their expectations with. The
// POSIX builds take them from OpenSSL, independent of the helper's own; the
// Windows build, which has no OpenSSL, takes SHA-256 and Base64 from common/
// (checked against the standards' examples by common_tests in the same run)
// and has no SHA-384 or SHA-512.

#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

Bytes sha256_of(const Bytes &message);
#if P11BRIDGE_TESTS_HAVE_OPENSSL
Bytes sha384_of(const Bytes &message);
Bytes sha512_of(const Bytes &message);
#endif
// The DER DigestInfo of SHA-256 with the digest of `message`: what a host
// signs with CKM_RSA_PKCS.
Bytes sha256_digest_info(const Bytes &message);

// Standard Base64 with padding; bytes_of_base64 gives nothing for a text
// that is not Base64.
std::string base64_text(const Bytes &bytes);
Bytes bytes_of_base64(const std::string &text);

}  // namespace test_support
