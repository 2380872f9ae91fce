#include "tokens/key_selection.hpp"

#include <string>
#include <vector>

#include "tokens/classify.hpp"
#include "tokens/key_match.hpp"
#include "tokens/object_search.hpp"

namespace tokens {
namespace {

// What `object` reports of the attributes, in their order; a read that
// fails reports nothing, which proves nothing.
std::vector<AttributeValue> read_or_nothing(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                            CK_OBJECT_HANDLE object, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
    auto read = read_attributes(functions, session, object, types);
    if (!read.ok()) return std::vector<AttributeValue>(types.size());
    return std::move(read.value());
}

KeyFit fit_of_own_parts(const p11::FunctionList &functions, CK_SESSION_HANDLE session, const Bytes &certificate,
                        CK_OBJECT_HANDLE key) {
    auto parts = read_or_nothing(functions, session, key, {CKA_PUBLIC_KEY_INFO, CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    return key_fit(certificate, KeyPublicParts{.public_key_info = std::move(parts[0]),
                                               .modulus = std::move(parts[1]),
                                               .public_exponent = std::move(parts[2])});
}

// The fit that the key's pair shows: the one public key object with the
// key's CKA_ID. A search that fails or finds no single pair shows nothing.
KeyFit fit_of_pair(const p11::FunctionList &functions, CK_SESSION_HANDLE session, const Bytes &certificate,
                   Bytes &key_id) {
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    // The id came from the module as a CK_ULONG length, so it fits one.
    std::vector<CK_ATTRIBUTE> templ{CK_ATTRIBUTE{CKA_CLASS, &public_class, sizeof public_class},
                                    CK_ATTRIBUTE{CKA_ID, key_id.data(), static_cast<CK_ULONG>(key_id.size())}};
    const auto pairs = find_objects(functions, session, templ);
    if (!pairs.ok() || pairs.value().size() != 1) return KeyFit::cannot_tell;
    auto parts = read_or_nothing(functions, session, pairs.value().front(),
                                 {CKA_PUBLIC_KEY_INFO, CKA_EC_POINT, CKA_EC_PARAMS, CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    return key_fit(certificate, KeyPublicParts{.public_key_info = std::move(parts[0]),
                                               .modulus = std::move(parts[3]),
                                               .public_exponent = std::move(parts[4]),
                                               .ec_point = std::move(parts[1]),
                                               .ec_params = std::move(parts[2])});
}

// Whether the key is shown to be another's: by its own public half, else by
// its pair's, else by being another kind of key. A key that shows nothing
// may be the certificate's.
bool shown_to_be_another(const p11::FunctionList &functions, CK_SESSION_HANDLE session, const Bytes &certificate,
                         CK_OBJECT_HANDLE key) {
    if (const KeyFit own = fit_of_own_parts(functions, session, certificate, key); own != KeyFit::cannot_tell)
        return own == KeyFit::other_key;
    auto kind = read_or_nothing(functions, session, key, {CKA_ID, CKA_KEY_TYPE, CKA_EC_PARAMS});
    if (kind[0] && !kind[0]->empty()) {
        if (const KeyFit pair = fit_of_pair(functions, session, certificate, *kind[0]); pair != KeyFit::cannot_tell)
            return pair == KeyFit::other_key;
    }
    return kind_differs(certificate, KeyKindParts{std::move(kind[1]), std::move(kind[2])});
}

}  // namespace

Result<CK_OBJECT_HANDLE> find_private_key(CK_SESSION_HANDLE session, const ModuleSession &module,
                                          const CertificateLocation &certificate) {
    const Bytes &certificate_id = certificate.certificate_id;
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> templ{CK_ATTRIBUTE{CKA_CLASS, &key_class, sizeof key_class}};
    if (!certificate_id.empty()) {
        // The id came from the module as a CK_ULONG length, so it fits one.
        templ.push_back(CK_ATTRIBUTE{CKA_ID, const_cast<unsigned char *>(certificate_id.data()),
                                     static_cast<CK_ULONG>(certificate_id.size())});
    }

    auto found = find_objects(module.functions, session, templ);
    if (!found.ok()) return classify_on_token(found.error(), module.functions, certificate.slot);
    ObjectHandles &keys = found.value();
    // Without an id every private key answers the search; a key shown to be
    // another's is no match.
    if (certificate_id.empty())
        std::erase_if(keys, [&](CK_OBJECT_HANDLE key) {
            return shown_to_be_another(module.functions, session, certificate.certificate, key);
        });
    if (keys.size() != 1) return Failure{FailureCode::gone, false, std::to_string(keys.size()) + " matching private keys"};
    return keys.front();
}

}  // namespace tokens
