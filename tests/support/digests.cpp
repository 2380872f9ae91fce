/*
 * Builds the DigestInfo by appending the 32-byte digest to a fixed 19-byte prefix, 51 bytes in
 * all.
 */
#include "support/digests.hpp"

namespace test_support {

Bytes sha256_digest_info(const Bytes &message) {
    Bytes info{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes digest = sha256_of(message);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

}  // namespace test_support
