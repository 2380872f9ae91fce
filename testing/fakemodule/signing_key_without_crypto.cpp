// signing_key.hpp for a build without libcrypto (Windows, where the build
// machine has no OpenSSL for MinGW). A key file is read and must hold a PEM
// private key block, as for the real build, so that a scenario with
// signing-key= loads and stages everything up to the signature. The
// signature itself fails, loudly: the module never signs with something
// else instead.

#include "signing_key.hpp"

#include <algorithm>
#include <string_view>

namespace fake {

// Nothing of the key is kept: nothing here could use it.
class SigningKey {};

namespace {

constexpr CK_RV rv_function_failed = 0x6;

// A PEM block whose label ends in PRIVATE KEY ("-----BEGIN PRIVATE
// KEY-----", "-----BEGIN RSA PRIVATE KEY-----", ...) and that ends; other
// blocks are skipped as libcrypto skips them. What is inside is not parsed.
bool has_private_key_block(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view label_end = "PRIVATE KEY-----";
    for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        const std::size_t line_end = std::min(text.find_first_of("\r\n", at), text.size());
        const std::string_view line = text.substr(at, line_end - at);
        if (line.ends_with(label_end) && text.find("-----END ", line_end) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::variant<SharedSigningKey, std::string> load_signing_key(std::span<const unsigned char> pem) {
    const std::string_view text(reinterpret_cast<const char *>(pem.data()), pem.size());
    if (!has_private_key_block(text)) return std::string("no PEM private key in it");
    return std::make_shared<const SigningKey>();
}

// The key's family is not known without libcrypto: every mechanism is
// taken, and C_Sign fails for each.
CK_RV mechanism_fits(const SigningKey &, CK_MECHANISM_TYPE) { return CKR_OK; }

std::variant<std::size_t, std::string> signature_length(const SigningKey &) {
    return std::string("this build has no libcrypto (signing-key= needs it; use signature= instead)");
}

MadeSignature sign_data(const SigningKey &, const SignMechanism &, std::span<const unsigned char>) {
    return MadeSignature{rv_function_failed, {}};
}

}  // namespace fake
