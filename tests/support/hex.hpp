#pragma once
// Lowercase hexadecimal as the tests write it, and certificate fingerprints
// (SHA-256 by OpenSSL, hex) to compare with the helper's.

#include <string>
#include <string_view>

#include "support/digests.hpp"

namespace test_support {

std::string hex_of(std::string_view bytes);
std::string hex_of(const Bytes &bytes);

// The hex of the SHA-256 of `bytes`: a certificate's fingerprint.
std::string sha256_hex(const Bytes &bytes);

// The fingerprint of the certificate fixture testing/fakemodule/fixtures/<file_name>.
std::string fixture_fingerprint(const std::string &file_name);

}  // namespace test_support
