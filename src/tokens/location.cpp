#include "tokens/location.hpp"

#include <vector>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "tokens/classify.hpp"
#include "tokens/inventory.hpp"
#include "tokens/key_match.hpp"
#include "tokens/object_search.hpp"
#include "tokens/session_guard.hpp"

namespace tokens {
namespace {

bool token_matches(const TokenEntry &token, const CertificateQuery &query) {
    if (!query.serial.empty() || !token.serial.empty()) return token.serial == query.serial;
    return token.label == query.label;
}

// Whether `cert` is the fingerprint of `der`. A text that is not 64
// characters long is never one, so it costs no hash.
bool has_fingerprint(const Bytes &der, std::string_view cert) {
    return cert.size() == 64 && certificate_fingerprint(der) == cert;
}

// The first certificate in `slot` with the fingerprint, or nullopt when the
// token cannot be read as far as that certificate or holds none. The
// certificates after it are not read, and neither are the keys: the key is
// searched for only once the user is logged in.
std::optional<CertificateRecord> find_certificate(const p11::FunctionList &functions, CK_SLOT_ID slot,
                                                  std::string_view cert) {
    auto opened = SessionGuard::open(functions, slot);
    if (!opened.ok()) return std::nullopt;
    CertificateRecord found;
    const auto walk = walk_certificates(functions, opened.value().handle(), [&](CertificateRecord &record) {
        if (!has_fingerprint(record.value, cert)) return true;
        found = std::move(record);
        return false;
    });
    if (!walk.ok() || walk.value() != CertificateWalk::stopped) return std::nullopt;
    return found;
}

KeyPublicParts read_public_parts(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE key) {
    auto read = read_attributes(functions, session, key, {CKA_PUBLIC_KEY_INFO, CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    // A key whose attributes cannot be read shows nothing, which proves nothing.
    if (!read.ok()) return KeyPublicParts{};
    std::vector<AttributeValue> &parts = read.value();
    return KeyPublicParts{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

void drop_keys_of_other_public_keys(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                    const Bytes &certificate, ObjectHandles &keys) {
    std::erase_if(keys, [&](CK_OBJECT_HANDLE key) {
        return key_fit(certificate, read_public_parts(functions, session, key)) == KeyFit::other_key;
    });
}

}  // namespace

std::string certificate_fingerprint(const Bytes &der) {
    const auto digest = common::sha256(der.data(), der.size());
    return common::hex_encode(digest.data(), digest.size());
}

Result<CertificateLocation> locate_certificate(const ModuleSession &module, const CertificateQuery &query) {
    auto slots = list_slots(module);
    if (!slots.ok()) return slots.error();
    for (CK_SLOT_ID slot : slots.value()) {
        // The serial and label come from the token information alone, so a
        // token that cannot match is not opened at all.
        const auto token = describe_token(module.functions, slot);
        if (!token.ok() || !token_matches(token.value(), query)) continue;
        if (auto record = find_certificate(module.functions, slot, query.cert))
            return CertificateLocation{slot, std::move(record->id), std::move(record->value)};
    }
    return Failure{FailureCode::gone, false, "no token holds this certificate"};
}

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
    // Without an id every private key answers the search; where the module
    // shows a key's public half, a key of another public key is no match.
    if (certificate_id.empty()) drop_keys_of_other_public_keys(module.functions, session, certificate.certificate, keys);
    if (keys.size() != 1) return Failure{FailureCode::gone, false, std::to_string(keys.size()) + " matching private keys"};
    return keys.front();
}

}  // namespace tokens
