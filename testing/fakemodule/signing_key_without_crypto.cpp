// signing_key.hpp for a build without libcrypto (Windows, where the build
// machine has no OpenSSL for MinGW): no key can be loaded, so a scenario
// with signing-key= fails to load, loudly, instead of signing with
// something else. No SigningKey ever exists, so the functions that take
// one are never reached.

#include "signing_key.hpp"

namespace fake {
namespace {

constexpr CK_RV rv_function_failed = 0x6;
constexpr CK_RV rv_mechanism_invalid = 0x70;

}  // namespace

std::variant<SharedSigningKey, std::string> load_signing_key(std::span<const unsigned char>) {
    return std::string("this build of the fake module has no libcrypto and cannot sign for real "
                       "(use signature= instead)");
}

CK_RV mechanism_fits(const SigningKey &, CK_MECHANISM_TYPE) { return rv_mechanism_invalid; }

std::size_t signature_length(const SigningKey &) { return 0; }

MadeSignature sign_data(const SigningKey &, const SignMechanism &, std::span<const unsigned char>) {
    return MadeSignature{rv_function_failed, {}};
}

}  // namespace fake
