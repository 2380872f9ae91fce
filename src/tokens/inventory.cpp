#include "tokens/inventory.hpp"

#include <algorithm>
#include <array>

#include "common/base64.hpp"
#include "tokens/module_registry.hpp"
#include "tokens/object_search.hpp"
#include "tokens/session_guard.hpp"
#include "tokens/token_text.hpp"

namespace tokens {
namespace {

using KeyIds = std::vector<Bytes>;

template <std::size_t N>
std::string token_text(const CK_UTF8CHAR (&field)[N]) {
    return decode_token_text(field, N);
}

}  // namespace

p11::Outcome<TokenEntry> describe_token(const p11::FunctionList &functions, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    // utcTime is not looked at: tokens with a clock fill it in many ways
    // (some with blanks and a bare time of day), and the clock plays no part
    // in listing or signing.
    const p11::Call call = functions.get_token_info(slot, &info);
    if (!call.ok()) return call.error();
    TokenEntry entry;
    entry.label = token_text(info.label);
    entry.serial = token_text(info.serialNumber);
    entry.manufacturer = token_text(info.manufacturerID);
    entry.model = token_text(info.model);
    entry.pin_pad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    return entry;
}

namespace {

p11::Outcome<ObjectHandles> find_class(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                       CK_OBJECT_CLASS object_class) {
    std::array<CK_ATTRIBUTE, 1> templ{CK_ATTRIBUTE{CKA_CLASS, &object_class, sizeof object_class}};
    return find_objects(functions, session, templ);
}

// The non-empty CKA_ID values of the key objects the session shows. Keys
// that cannot be searched or read contribute nothing.
KeyIds collect_key_ids(const p11::FunctionList &functions, CK_SESSION_HANDLE session) {
    KeyIds ids;
    for (CK_OBJECT_CLASS key_class : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        auto handles = find_class(functions, session, key_class);
        if (!handles.ok()) continue;
        for (CK_OBJECT_HANDLE handle : handles.value()) {
            auto attributes = read_attributes(functions, session, handle, {CKA_ID});
            if (!attributes.ok()) continue;
            AttributeValue &id = attributes.value()[0];
            if (!id || id->empty()) continue;
            ids.push_back(std::move(*id));
        }
    }
    return ids;
}

// `sorted_key_ids` must be sorted: a token with many certificates and keys
// is then marked in n log n comparisons, not in certificates x keys.
bool has_key(const Bytes &certificate_id, const KeyIds &sorted_key_ids) {
    return !certificate_id.empty() &&
           std::binary_search(sorted_key_ids.begin(), sorted_key_ids.end(), certificate_id);
}

}  // namespace

p11::Outcome<CertificateWalk> walk_certificates(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                                const CertificateVisitor &visit) {
    auto handles = find_class(functions, session, CKO_CERTIFICATE);
    if (!handles.ok()) return handles.error();
    for (CK_OBJECT_HANDLE handle : handles.value()) {
        auto attributes = read_attributes(functions, session, handle, {CKA_VALUE, CKA_ID});
        if (!attributes.ok()) return attributes.error();
        AttributeValue &value = attributes.value()[0];
        AttributeValue &id = attributes.value()[1];
        if (!value || value->empty()) continue;
        CertificateRecord record{std::move(*value), id ? std::move(*id) : Bytes{}};
        if (!visit(record)) return CertificateWalk::stopped;
    }
    return CertificateWalk::all_read;
}

p11::Outcome<TokenEntry> read_token(const ModuleSession &module, CK_SLOT_ID slot) {
    const p11::FunctionList &functions = module.functions;
    auto described = describe_token(functions, slot);
    if (!described.ok()) return described.error();
    TokenEntry &entry = described.value();

    auto opened = SessionGuard::open(functions, slot);
    if (!opened.ok()) return opened.error();
    const SessionGuard &session = opened.value();

    // Each value is encoded as soon as it is read, and its bytes dropped:
    // only the CKA_ID waits, for has_key once the key ids are known. A large
    // token's raw values and their Base64 texts are then never held at once.
    KeyIds certificate_ids;
    const auto walk = walk_certificates(functions, session.handle(), [&](CertificateRecord &record) {
        entry.certificates.push_back(CertificateEntry{common::base64_encode(record.value), false});
        certificate_ids.push_back(std::move(record.id));
        return true;
    });
    if (!walk.ok()) return walk.error();
    KeyIds key_ids = collect_key_ids(functions, session.handle());
    std::sort(key_ids.begin(), key_ids.end());

    entry.keys_visible = !key_ids.empty();
    for (std::size_t i = 0; i < certificate_ids.size(); ++i)
        entry.certificates[i].has_key = has_key(certificate_ids[i], key_ids);
    return std::move(entry);
}

Result<std::vector<TokenEntry>> list_tokens(std::string_view module_path) {
    auto module = open_module(module_path);
    if (!module.ok()) return module.error();
    auto slots = list_slots(*module.value());
    if (!slots.ok()) return slots.error();
    std::vector<TokenEntry> tokens;
    for (CK_SLOT_ID slot : slots.value()) {
        // A token that cannot be read in full is left out of the list.
        if (auto entry = read_token(*module.value(), slot); entry.ok()) tokens.push_back(std::move(entry.value()));
    }
    return tokens;
}

}  // namespace tokens
