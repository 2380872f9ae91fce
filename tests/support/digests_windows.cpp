#include "support/digests.hpp"

#include "common/base64.hpp"
#include "common/sha256.hpp"

namespace test_support {

// Without OpenSSL the helper's own primitives compute the expectations;
// common_tests hold them to the standards' examples in the same run.

Bytes sha256_of(const Bytes &message) {
    const auto digest = common::sha256(message.data(), message.size());
    return Bytes(digest.begin(), digest.end());
}

std::string base64_text(const Bytes &bytes) { return common::base64_encode(bytes); }

Bytes bytes_of_base64(const std::string &text) { return common::base64_decode(text).value_or(Bytes{}); }

}  // namespace test_support
