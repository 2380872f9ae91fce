/*
 * Computes the tests' digests and Base64 with OpenSSL's one-shot EVP calls. Each digest buffer is
 * sized beforehand to the length of its algorithm, so the reported length is not used.
 */
#include "support/digests.hpp"

#include <openssl/evp.h>

namespace test_support {

Bytes sha256_of(const Bytes &message) {
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

Bytes sha384_of(const Bytes &message) {
    Bytes digest(48);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha384(), nullptr);
    return digest;
}

Bytes sha512_of(const Bytes &message) {
    Bytes digest(64);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha512(), nullptr);
    return digest;
}

Bytes bytes_of_base64(const std::string &text) {
    Bytes out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    // For AAECAw== the buffer has 9 bytes and n is 6; taking off one byte for each of the two =
    // signs leaves 4.
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts padding bytes as data; take them off again.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
    return out;
}

std::string base64_text(const Bytes &bytes) {
    // The extra byte is for the NUL that EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9,
    // and the resize to n = 8 drops it again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace test_support
