// make_store: fills an initialised SoftHSM2 token with `count` certificates,
// each with its private and public key, through the module's own PKCS#11
// calls (one process, one session: far faster than one pkcs11-tool run per
// object). Key 1 is RSA-2048 and key 2 is P-256, the two keys the signing
// benchmarks use; the rest are P-256, whose keys are quick to make.
//
// usage: make_store MODULE TOKEN_LABEL PIN COUNT OUT_DIR
// Writes OUT_DIR/rsa.der, OUT_DIR/ecdsa.der (the signing certificates) and
// OUT_DIR/store.txt (key=value lines: serial, label, and id/fingerprint of
// the two signing keys). SOFTHSM2_CONF must name the store.

#include <dlfcn.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkcs11/function_list.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Attribute, key and certificate constants that only object creation needs.
constexpr CK_ATTRIBUTE_TYPE kToken = 0x1, kPrivate = 0x2, kLabel = 0x3, kCertificateType = 0x80, kKeyType = 0x100,
                            kSubject = 0x101, kSensitive = 0x103, kSign = 0x108, kVerify = 0x10A, kModulus = 0x120,
                            kPublicExponent = 0x122, kPrivateExponent = 0x123, kPrime1 = 0x124, kPrime2 = 0x125,
                            kExponent1 = 0x126, kExponent2 = 0x127, kCoefficient = 0x128, kEcParams = 0x180,
                            kEcPoint = 0x181;
constexpr CK_ULONG kKeyRsa = 0, kKeyEc = 3, kCertificateX509 = 0;

// The binding leaves C_CreateObject untyped: the helper never creates objects.
using CreateObject = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *);

// DER of the named curve prime256v1 (OID 1.2.840.10045.3.1.7).
const Bytes kP256Params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Turns a PKCS#11 error into an exception, which ends the run: main prints the message and returns
// 1.
void check(CK_RV rv, const char *what) {
    if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " returned 0x" + std::to_string(rv));
}

// Takes a condition rather than a return code because OpenSSL calls signal success in different
// ways: 1, a positive length or a non-null pointer.
void check_ssl(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// Returns the number as big-endian bytes. Without a width the result has no leading zeros, so
// 65537 gives 01 00 01. A width pads on the left and must be at least the number's own length.
Bytes bn_param(const EVP_PKEY *key, const char *name, int width = 0) {
    // Starting from a null pointer makes OpenSSL allocate the number, which is then ours to free;
    // BN_clear_free also wipes it, since it may be part of a private key.
    BIGNUM *number = nullptr;
    check_ssl(EVP_PKEY_get_bn_param(key, name, &number) == 1, name);
    Bytes bytes(width > 0 ? width : BN_num_bytes(number));
    BN_bn2binpad(number, bytes.data(), static_cast<int>(bytes.size()));
    BN_clear_free(number);
    return bytes;
}

// Asks for the length with a null buffer first, then fetches the value into a buffer of that size.
Bytes octet_param(const EVP_PKEY *key, const char *name) {
    std::size_t length = 0;
    check_ssl(EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &length) == 1, name);
    Bytes bytes(length);
    check_ssl(EVP_PKEY_get_octet_string_param(key, name, bytes.data(), bytes.size(), &length) == 1, name);
    bytes.resize(length);
    return bytes;
}

// Works with OpenSSL's i2d functions, which return the length when given a null output. On the
// second call they move the output pointer past the data, hence the separate `out`.
template <class Encode, class Object>
Bytes der_of(Encode encode, Object *object) {
    const int length = encode(object, nullptr);
    check_ssl(length > 0, "DER length");
    Bytes bytes(length);
    unsigned char *out = bytes.data();
    encode(object, &out);
    return bytes;
}

Certificate self_signed(EVP_PKEY *key, const std::string &common_name, long serial) {
    Certificate cert(X509_new());
    check_ssl(cert != nullptr, "X509_new");
    // The encoded version counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 3650 days from now, or 315360000 seconds; leap days are not added.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    // This name still belongs to the certificate: entries are added to it in place and it must not
    // be freed here.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("p11bridge bench"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name.c_str()),
                               -1, -1, 0);
    // Subject and issuer are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    check_ssl(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// Two lowercase digits per byte, high half first: 0x0A gives "0a", so leading zeros are kept.
std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Hashes the bytes as given; for store.txt that is the certificate's whole DER, the same bytes
// that go into the .der file.
std::string sha256_hex(const Bytes &bytes) {
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex(digest);
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Template building: values live in `storage` until the call is made.
class Template {
public:
    void add(CK_ATTRIBUTE_TYPE type, Bytes value) {
        // Each value has its own heap block, so the address stored in the attribute stays valid
        // when storage_ grows and moves its pointers.
        storage_.push_back(std::make_unique<Bytes>(std::move(value)));
        attributes_.push_back(CK_ATTRIBUTE{type, storage_.back()->data(), storage_.back()->size()});
    }
    // PKCS#11 expects a CK_ULONG in the machine's own size and byte order, so the bytes are copied
    // as they lie in memory.
    void add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        Bytes bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        add(type, std::move(bytes));
    }
    void add_bool(CK_ATTRIBUTE_TYPE type, bool value) { add(type, Bytes{static_cast<unsigned char>(value)}); }
    // No terminating NUL is stored, as PKCS#11 text carries its length separately.
    void add_text(CK_ATTRIBUTE_TYPE type, const std::string &text) { add(type, Bytes(text.begin(), text.end())); }

    // Valid until the next add, which may reallocate the attribute array.
    CK_ATTRIBUTE *data() { return attributes_.data(); }
    CK_ULONG size() const { return attributes_.size(); }

private:
    std::vector<std::unique_ptr<Bytes>> storage_;
    std::vector<CK_ATTRIBUTE> attributes_;
};

// The open module as make_key sees it. The session must be read-write and logged in before create
// is called.
struct Token {
    CK_FUNCTION_LIST *functions = nullptr;
    CreateObject create_object = nullptr;
    CK_SESSION_HANDLE session = 0;

    void create(Template &templ) const {
        // The new handle is dropped, since the objects are later found again by class and CKA_ID.
        CK_OBJECT_HANDLE handle = 0;
        check(create_object(session, templ.data(), templ.size(), &handle), "C_CreateObject");
    }
};

struct MadeKey {
    Bytes id;
    Bytes certificate;
};

// Generates the key pair in OpenSSL, not in the token, then stores three objects that share an ID,
// a label and a subject.
MadeKey make_key(const Token &token, int index, bool rsa) {
    // The cast matters: this argument is variadic, so nothing converts it, and OpenSSL reads a
    // size_t there for RSA.
    Pkey key(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check_ssl(key != nullptr, "key generation");
    const std::string label = "bench key " + std::to_string(index);
    Certificate cert = self_signed(key.get(), label, index);

    MadeKey made;
    // Two bytes, high byte first: index 1 gives 00 01 and 258 gives 01 02. IDs are distinct for
    // indexes 1 to 65536. They tie the three objects together, as the signing code takes the ID
    // from the certificate and looks up the private key with it.
    made.id = Bytes{static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
    made.certificate = der_of(i2d_X509, cert.get());
    const Bytes subject = der_of(i2d_X509_NAME, X509_get_subject_name(cert.get()));

    Template priv, pub, crt;
    priv.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    pub.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    for (Template *t : {&priv, &pub}) {
        t->add_ulong(kKeyType, rsa ? kKeyRsa : kKeyEc);
        // Makes it a token object, which outlives the session; a session object would vanish when
        // the session closes.
        t->add_bool(kToken, true);
        t->add(CKA_ID, made.id);
        t->add_text(kLabel, label);
        t->add(kSubject, subject);
    }
    // Private objects are visible only after login, while the public key and the certificate are
    // marked false so that a session without login can list them.
    priv.add_bool(kPrivate, true);
    // A sensitive key can be used for signing, but its secret values cannot be read back in plain
    // form.
    priv.add_bool(kSensitive, true);
    priv.add_bool(kSign, true);
    pub.add_bool(kPrivate, false);
    pub.add_bool(kVerify, true);
    if (rsa) {
        for (Template *t : {&priv, &pub}) {
            t->add(kModulus, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N));
            t->add(kPublicExponent, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E));
        }
        // The module gets the prime factors, exponents and coefficient along with the private
        // exponent. Their order must agree: exponent 1 belongs to prime 1, and the coefficient is
        // the inverse of prime 2 modulo prime 1.
        priv.add(kPrivateExponent, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D));
        priv.add(kPrime1, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
        priv.add(kPrime2, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
        priv.add(kExponent1, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1));
        priv.add(kExponent2, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2));
        priv.add(kCoefficient, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    } else {
        priv.add(kEcParams, kP256Params);
        pub.add(kEcParams, kP256Params);
        // The fixed width keeps leading zeros: a scalar that fits in 31 bytes is stored as 00
        // followed by those bytes.
        priv.add(CKA_VALUE, bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
        // CKA_EC_POINT is the DER OCTET STRING around the uncompressed point.
        Bytes point = octet_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
        // A P-256 point has 1 + 32 + 32 = 65 bytes, so the result has 67 and begins 04 41 04: tag,
        // length, then the point's own first byte. One length byte suffices only up to 127, so a
        // larger curve such as P-521 would need the longer form.
        Bytes wrapped(2 + point.size());
        wrapped[0] = 0x04;
        wrapped[1] = static_cast<unsigned char>(point.size());
        std::copy(point.begin(), point.end(), wrapped.begin() + 2);
        pub.add(kEcPoint, wrapped);
    }
    crt.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
    crt.add_ulong(kCertificateType, kCertificateX509);
    crt.add_bool(kToken, true);
    crt.add_bool(kPrivate, false);
    crt.add(CKA_ID, made.id);
    crt.add_text(kLabel, label);
    crt.add(kSubject, subject);
    crt.add(CKA_VALUE, made.certificate);

    // A failure throws at once, and objects created before it remain in the token.
    token.create(priv);
    token.create(pub);
    token.create(crt);
    return made;
}

// For fixed-width fields padded with blanks and without a NUL. "bench" plus 27 blanks has its last
// non-blank at 4, so erasing starts at 5. In an all-blank field the search gives npos, and npos +
// 1 wraps to 0, which leaves an empty string.
std::string trimmed(const unsigned char *text, std::size_t size) {
    std::string value(reinterpret_cast<const char *>(text), size);
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
}

// `pin` is taken by value because C_Login wants a pointer to non-const characters. The token
// should not already hold keys with these IDs, since floor_sign refuses an ID that matches two
// private keys.
int make_store(const std::string &module_path, const std::string &label, std::string pin, int count,
               const std::string &out_dir) {
    void *library = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get_function_list == nullptr) throw std::runtime_error("no C_GetFunctionList");
    Token token;
    check(get_function_list(&token.functions), "C_GetFunctionList");
    CK_FUNCTION_LIST *f = token.functions;
    // Goes through void (*)() because GCC accepts that type as a neutral step between unrelated
    // function types, without a cast warning.
    token.create_object = reinterpret_cast<CreateObject>(reinterpret_cast<void (*)()>(f->C_CreateObject));
    CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    check(f->C_Initialize(&args), "C_Initialize");

    CK_ULONG slot_count = 0;
    check(f->C_GetSlotList(CK_TRUE, nullptr, &slot_count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(slot_count);
    // The count may shrink between the calls, and the loop below uses the updated number. If it
    // grows, the call fails and ends the run.
    check(f->C_GetSlotList(CK_TRUE, slots.data(), &slot_count), "C_GetSlotList");
    CK_SLOT_ID slot = 0;
    std::string serial;
    bool found = false;
    for (CK_ULONG i = 0; i < slot_count && !found; ++i) {
        CK_TOKEN_INFO info{};
        // An unreadable slot is passed over, and the first token with the wanted label is taken.
        if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        if (trimmed(info.label, sizeof info.label) != label) continue;
        slot = slots[i];
        serial = trimmed(info.serialNumber, sizeof info.serialNumber);
        found = true;
    }
    if (!found) throw std::runtime_error("no token labelled " + label);

    // Creating token objects needs a read-write session, and creating private ones needs the login
    // that follows.
    check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &token.session),
          "C_OpenSession");
    check(f->C_Login(token.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), "C_Login");

    // The directory must already exist, as ofstream does not create it.
    std::ofstream meta(out_dir + "/store.txt");
    meta << "label=" << label << "\nserial=" << serial << "\ncount=" << count << "\n";
    for (int index = 1; index <= count; ++index) {
        const bool rsa = index == 1;
        MadeKey made = make_key(token, index, rsa);
        // Only the two signing keys get files and entries in store.txt; the others just fill the
        // token.
        if (index <= 2) {
            const char *name = rsa ? "rsa" : "ecdsa";
            write_file(out_dir + "/" + name + ".der", made.certificate);
            meta << name << "_id=" << hex(made.id) << "\n"
                 << name << "_fingerprint=" << sha256_hex(made.certificate) << "\n";
        }
    }
    (void)f->C_Logout(token.session);
    (void)f->C_CloseSession(token.session);
    (void)f->C_Finalize(nullptr);
    // Closing flushes the buffered text, so the check below also catches a write that fails at
    // that point. Stream errors persist, which lets this one check cover the earlier writes too.
    meta.close();
    if (!meta) throw std::runtime_error("cannot write store.txt");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MODULE TOKEN_LABEL PIN COUNT OUT_DIR\n", argv[0]);
        return 2;
    }
    // Text that is not a number becomes 0, which the check below refuses.
    const int count = std::atoi(argv[4]);
    if (count < 2) {
        std::fprintf(stderr, "COUNT must be at least 2 (the two signing keys)\n");
        return 2;
    }
    // Failures inside make_store arrive here as exceptions and give exit status 1, while bad
    // arguments give 2.
    try {
        return make_store(argv[1], argv[2], argv[3], count, argv[5]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "make_store: %s\n", error.what());
        return 1;
    }
}
