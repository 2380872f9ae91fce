#include "signing_key.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fake {

enum class KeyFamily { rsa, ec };

class SigningKey {
public:
    SigningKey(EVP_PKEY *key, KeyFamily family) : key_(key), family_(family) {}

    EVP_PKEY *key() const { return key_.get(); }
    KeyFamily family() const { return family_; }

private:
    struct Free {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
    KeyFamily family_;
};

namespace {

constexpr CK_RV rv_function_failed = 0x6;
constexpr CK_RV rv_data_len_range = 0x21;
constexpr CK_RV rv_key_type_inconsistent = 0x63;
constexpr CK_RV rv_mechanism_invalid = 0x70;

// PKCS #1 v1.5 padding takes at least 11 bytes of the block.
constexpr std::size_t kRsaPaddingOverhead = 11;

struct ContextFree {
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

struct SignatureFree {
    void operator()(ECDSA_SIG *signature) const { ECDSA_SIG_free(signature); }
};

// Signs with the context's padding as set; the DER form for EC keys.
std::vector<unsigned char> pkey_sign(EVP_PKEY_CTX *context, std::span<const unsigned char> data) {
    std::size_t length = 0;
    if (EVP_PKEY_sign(context, nullptr, &length, data.data(), data.size()) != 1) return {};
    std::vector<unsigned char> out(length);
    if (EVP_PKEY_sign(context, out.data(), &length, data.data(), data.size()) != 1) return {};
    out.resize(length);
    return out;
}

MadeSignature failed(CK_RV rv) { return MadeSignature{rv, {}}; }

MadeSignature sign_rsa(const SigningKey &key, std::span<const unsigned char> data) {
    if (data.size() + kRsaPaddingOverhead > signature_length(key)) return failed(rv_data_len_range);
    Context context(EVP_PKEY_CTX_new(key.key(), nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return failed(rv_function_failed);
    auto signature = pkey_sign(context.get(), data);
    if (signature.size() != signature_length(key)) return failed(rv_function_failed);
    return MadeSignature{CKR_OK, std::move(signature)};
}

// OpenSSL gives ECDSA-Sig-Value in DER; PKCS#11 hands out r and s, each
// padded to the order's length.
MadeSignature sign_ecdsa(const SigningKey &key, std::span<const unsigned char> data) {
    Context context(EVP_PKEY_CTX_new(key.key(), nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1) return failed(rv_function_failed);
    const std::vector<unsigned char> der = pkey_sign(context.get(), data);
    const unsigned char *cursor = der.data();
    std::unique_ptr<ECDSA_SIG, SignatureFree> parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!parsed) return failed(rv_function_failed);
    const std::size_t half = signature_length(key) / 2;
    std::vector<unsigned char> out(2 * half);
    const BIGNUM *r = ECDSA_SIG_get0_r(parsed.get());
    const BIGNUM *s = ECDSA_SIG_get0_s(parsed.get());
    if (BN_bn2binpad(r, out.data(), static_cast<int>(half)) < 0 ||
        BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) < 0)
        return failed(rv_function_failed);
    return MadeSignature{CKR_OK, std::move(out)};
}

}  // namespace

std::variant<SharedSigningKey, std::string> load_signing_key(std::span<const unsigned char> pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &BIO_free);
    if (!input) return std::string("out of memory");
    EVP_PKEY *key = PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return std::string("no PEM private key in it");
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return std::make_shared<const SigningKey>(key, KeyFamily::rsa);
    case EVP_PKEY_EC: return std::make_shared<const SigningKey>(key, KeyFamily::ec);
    default:
        EVP_PKEY_free(key);
        return std::string("neither an RSA nor an EC key");
    }
}

CK_RV mechanism_fits(const SigningKey &key, CK_MECHANISM_TYPE mechanism) {
    const CK_MECHANISM_TYPE own = key.family() == KeyFamily::rsa ? CKM_RSA_PKCS : CKM_ECDSA;
    const CK_MECHANISM_TYPE other = key.family() == KeyFamily::rsa ? CKM_ECDSA : CKM_RSA_PKCS;
    if (mechanism == own) return CKR_OK;
    if (mechanism == other) return rv_key_type_inconsistent;
    return rv_mechanism_invalid;
}

std::size_t signature_length(const SigningKey &key) {
    if (key.family() == KeyFamily::rsa) return static_cast<std::size_t>(EVP_PKEY_get_size(key.key()));
    const auto order_bytes = static_cast<std::size_t>((EVP_PKEY_get_bits(key.key()) + 7) / 8);
    return 2 * order_bytes;
}

MadeSignature sign_data(const SigningKey &key, CK_MECHANISM_TYPE mechanism, std::span<const unsigned char> data) {
    if (const CK_RV rv = mechanism_fits(key, mechanism); rv != CKR_OK) return failed(rv);
    return key.family() == KeyFamily::rsa ? sign_rsa(key, data) : sign_ecdsa(key, data);
}

}  // namespace fake
