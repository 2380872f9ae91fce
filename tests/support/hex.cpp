#include "support/hex.hpp"

#include "support/fake_module.hpp"

namespace test_support {

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string hex_of(const Bytes &bytes) {
    return hex_of(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

std::string sha256_hex(const Bytes &bytes) { return hex_of(sha256_of(bytes)); }

std::string fixture_fingerprint(const std::string &file_name) {
    const std::string der = fixture_file(file_name);
    return sha256_hex(Bytes(der.begin(), der.end()));
}

}  // namespace test_support
