#include "tokens/location.hpp"

#include <vector>

#include "tokens/inventory.hpp"
#include "tokens/object_search.hpp"
#include "tokens/sha256.hpp"

namespace tokens {
namespace {

bool token_matches(const TokenEntry &token, const CertificateQuery &query) {
    if (!query.serial.empty() || !token.serial.empty()) return token.serial == query.serial;
    return token.label == query.label;
}

const CertificateRecord *find_by_fingerprint(const std::vector<CertificateRecord> &records, std::string_view cert) {
    for (const CertificateRecord &record : records)
        if (certificate_fingerprint(record.value) == cert) return &record;
    return nullptr;
}

}  // namespace

std::string certificate_fingerprint(const Bytes &der) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto digest = sha256(der.data(), der.size());
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

Result<CertificateLocation> locate_certificate(const ModuleSession &module, const CertificateQuery &query) {
    auto slots = list_slots(module);
    if (!slots.ok()) return slots.failure();
    for (CK_SLOT_ID slot : slots.value()) {
        const auto reading = read_token(module, slot);
        // A token that does not match is given up whether or not it holds the
        // certificate, so its certificates need no hashing.
        if (!reading || !token_matches(reading->entry, query)) continue;
        if (const CertificateRecord *record = find_by_fingerprint(reading->records, query.cert))
            return CertificateLocation{slot, record->id};
    }
    return Failure{FailureCode::gone, false, "no token holds this certificate"};
}

Result<CK_OBJECT_HANDLE> find_private_key(CK_SESSION_HANDLE session, const ModuleSession &module, CK_SLOT_ID slot,
                                          const Bytes &certificate_id) {
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> templ{CK_ATTRIBUTE{CKA_CLASS, &key_class, sizeof key_class}};
    if (!certificate_id.empty())
        templ.push_back(CK_ATTRIBUTE{CKA_ID, const_cast<unsigned char *>(certificate_id.data()), certificate_id.size()});

    auto found = find_objects(module.functions, session, templ);
    if (auto *error = std::get_if<p11::Pkcs11Error>(&found))
        return classify_failure(*error, read_final_try(module.functions, slot));
    const ObjectHandles &keys = std::get<ObjectHandles>(found);
    if (keys.size() != 1) return Failure{FailureCode::gone, false, std::to_string(keys.size()) + " matching private keys"};
    return keys.front();
}

}  // namespace tokens
