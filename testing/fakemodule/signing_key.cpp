/*
 * Makes PKCS#11 signatures with OpenSSL from a private key given as PEM bytes. Loading sorts the
 * key into a family, and that family decides which mechanisms it accepts and how long its
 * signatures are. A signing request is checked against the family first and then handed to one
 * signer per mechanism, which builds its own OpenSSL context, so a loaded key is shared without
 * being changed. Failures travel back as a return code with no bytes, and each signer checks or
 * builds its result to the one length computed for the key.
 */
#include "signing_key.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fake {

enum class KeyFamily { rsa, ec, eddsa };

// Owns one EVP_PKEY together with the family found at load time. The constructor takes over the
// caller's reference, so the caller must not free the key afterwards; key() only lends it.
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

// Callers receive these numbers as the CK_RV itself, so they must keep the values PKCS#11 assigns.
constexpr CK_RV rv_function_failed = 0x6;
constexpr CK_RV rv_data_len_range = 0x21;
constexpr CK_RV rv_key_type_inconsistent = 0x63;
constexpr CK_RV rv_mechanism_invalid = 0x70;
constexpr CK_RV rv_mechanism_param_invalid = 0x71;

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
    // With no output buffer OpenSSL only reports the largest size the signature can take.
    if (EVP_PKEY_sign(context, nullptr, &length, data.data(), data.size()) != 1) return {};
    std::vector<unsigned char> out(length);
    if (EVP_PKEY_sign(context, out.data(), &length, data.data(), data.size()) != 1) return {};
    // The second call stores the true length, which for a DER signature can be below the maximum,
    // so the tail is cut off.
    out.resize(length);
    return out;
}

MadeSignature failed(CK_RV rv) { return MadeSignature{rv, {}}; }

// What signature_length() gives; this build signs with every key it loads.
std::size_t length_of(const SigningKey &key) {
    // For EC keys this size would be the maximum of the DER form, not of r and s, hence the
    // separate sum below.
    if (key.family() != KeyFamily::ec) return static_cast<std::size_t>(EVP_PKEY_get_size(key.key()));
    // Bits are rounded up to whole bytes: a P-256 key gives 32 and so 64 in total, a P-521 key
    // gives (521 + 7) / 8 = 66 and so 132.
    const auto order_bytes = static_cast<std::size_t>((EVP_PKEY_get_bits(key.key()) + 7) / 8);
    return 2 * order_bytes;
}

MadeSignature sign_rsa(const SigningKey &key, std::span<const unsigned char> data) {
    // A 2048-bit key has 256-byte signatures, so 245 bytes of data still fit and 246 are refused.
    if (data.size() + kRsaPaddingOverhead > length_of(key)) return failed(rv_data_len_range);
    // No digest is set on the context, so the data goes into the padded block as it is; any
    // DigestInfo prefix must already be in it.
    Context context(EVP_PKEY_CTX_new(key.key(), nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return failed(rv_function_failed);
    auto signature = pkey_sign(context.get(), data);
    if (signature.size() != length_of(key)) return failed(rv_function_failed);
    return MadeSignature{CKR_OK, std::move(signature)};
}

// OpenSSL gives ECDSA-Sig-Value in DER; PKCS#11 hands out r and s, each
// padded to the order's length.
MadeSignature sign_ecdsa(const SigningKey &key, std::span<const unsigned char> data) {
    Context context(EVP_PKEY_CTX_new(key.key(), nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1) return failed(rv_function_failed);
    const std::vector<unsigned char> der = pkey_sign(context.get(), data);
    const unsigned char *cursor = der.data();
    // An empty buffer from a failed pkey_sign does not parse either, so both failures end in the
    // check below.
    std::unique_ptr<ECDSA_SIG, SignatureFree> parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!parsed) return failed(rv_function_failed);
    const std::size_t half = length_of(key) / 2;
    std::vector<unsigned char> out(2 * half);
    // Both numbers still belong to the parsed signature and must not be freed here.
    const BIGNUM *r = ECDSA_SIG_get0_r(parsed.get());
    const BIGNUM *s = ECDSA_SIG_get0_s(parsed.get());
    // Short values get leading zeros: with a half of 32, a 31-byte r starts with one zero byte and
    // s still begins at offset 32. A value too large for its half gives a negative result.
    if (BN_bn2binpad(r, out.data(), static_cast<int>(half)) < 0 ||
        BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) < 0)
        return failed(rv_function_failed);
    return MadeSignature{CKR_OK, std::move(out)};
}

const EVP_MD *sha2_of_hash(CK_MECHANISM_TYPE hash) {
    switch (hash) {
        case CKM_SHA256: return EVP_sha256();
        case CKM_SHA384: return EVP_sha384();
        case CKM_SHA512: return EVP_sha512();
        default: return nullptr;
    }
}

const EVP_MD *sha2_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
        case CKG_MGF1_SHA256: return EVP_sha256();
        case CKG_MGF1_SHA384: return EVP_sha384();
        case CKG_MGF1_SHA512: return EVP_sha512();
        default: return nullptr;
    }
}

MadeSignature sign_rsa_pss(const SigningKey &key, const CK_RSA_PKCS_PSS_PARAMS &pss,
                           std::span<const unsigned char> hash) {
    // Null stands for an unsupported choice. Hash and MGF are looked up separately, so they may
    // name different SHA-2 sizes.
    const EVP_MD *digest = sha2_of_hash(pss.hashAlg);
    const EVP_MD *mgf = sha2_of_mgf(pss.mgf);
    if (digest == nullptr || mgf == nullptr) return failed(rv_mechanism_param_invalid);
    // The data must already be the digest, for example exactly 32 bytes for SHA-256.
    if (hash.size() != static_cast<std::size_t>(EVP_MD_get_size(digest))) return failed(rv_data_len_range);
    Context context(EVP_PKEY_CTX_new(key.key(), nullptr));
    // The order matters: OpenSSL accepts the MGF digest and salt length only once PSS padding is
    // chosen.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), digest) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), mgf) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), static_cast<int>(pss.sLen)) != 1)
        return failed(rv_mechanism_param_invalid);
    auto signature = pkey_sign(context.get(), hash);
    if (signature.size() != length_of(key)) return failed(rv_function_failed);
    return MadeSignature{CKR_OK, std::move(signature)};
}

// EdDSA hashes inside the scheme: the whole message in one call, no digest
// named.
MadeSignature sign_eddsa(const SigningKey &key, std::span<const unsigned char> message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.key()) != 1)
        return failed(rv_function_failed);
    // An empty message is valid, but its span may hold a null pointer; this byte supplies a real
    // address, and with length 0 it is not signed.
    static const unsigned char nothing = 0;
    const unsigned char *bytes = message.empty() ? &nothing : message.data();
    std::vector<unsigned char> out(length_of(key));
    std::size_t length = out.size();
    // The length goes in as the buffer's size and comes back as the bytes written; the two must
    // agree.
    if (EVP_DigestSign(context.get(), out.data(), &length, bytes, message.size()) != 1 || length != out.size())
        return failed(rv_function_failed);
    return MadeSignature{CKR_OK, std::move(out)};
}

// Which mechanisms each key family signs with.
bool family_takes(KeyFamily family, CK_MECHANISM_TYPE mechanism) {
    switch (family) {
        case KeyFamily::rsa: return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_PKCS_PSS;
        case KeyFamily::ec: return mechanism == CKM_ECDSA;
        case KeyFamily::eddsa: return mechanism == CKM_EDDSA;
    }
    return false;
}

}  // namespace

std::variant<SharedSigningKey, std::string> load_signing_key(std::span<const unsigned char> pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &BIO_free);
    if (!input) return std::string("out of memory");
    // The BIO reads the caller's bytes in place, so they must stay valid until this returns.
    EVP_PKEY *key = PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return std::string("no PEM private key in it");
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return std::make_shared<const SigningKey>(key, KeyFamily::rsa);
    case EVP_PKEY_EC: return std::make_shared<const SigningKey>(key, KeyFamily::ec);
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448: return std::make_shared<const SigningKey>(key, KeyFamily::eddsa);
    default:
        // Only on this path has no SigningKey taken the key over, so it is freed by hand.
        EVP_PKEY_free(key);
        return std::string("not an RSA, EC or EdDSA key");
    }
}

CK_RV mechanism_fits(const SigningKey &key, CK_MECHANISM_TYPE mechanism) {
    if (family_takes(key.family(), mechanism)) return CKR_OK;
    // Separates a mechanism of another family from an unknown one: CKM_ECDSA with an RSA key gives
    // 0x63, while CKM_SHA256 fits no family and gives 0x70.
    for (const KeyFamily other : {KeyFamily::rsa, KeyFamily::ec, KeyFamily::eddsa})
        if (family_takes(other, mechanism)) return rv_key_type_inconsistent;
    return rv_mechanism_invalid;
}

std::variant<std::size_t, std::string> signature_length(const SigningKey &key) { return length_of(key); }

MadeSignature sign_data(const SigningKey &key, const SignMechanism &mechanism, std::span<const unsigned char> data) {
    // This check must come first: it leaves only four mechanisms, which is why the default case
    // below can mean CKM_RSA_PKCS.
    if (const CK_RV rv = mechanism_fits(key, mechanism.type); rv != CKR_OK) return failed(rv);
    switch (mechanism.type) {
        case CKM_RSA_PKCS_PSS:
            if (!mechanism.pss) return failed(rv_mechanism_param_invalid);
            return sign_rsa_pss(key, *mechanism.pss, data);
        case CKM_EDDSA: return sign_eddsa(key, data);
        case CKM_ECDSA: return sign_ecdsa(key, data);
        default: return sign_rsa(key, data);
    }
}

}  // namespace fake
