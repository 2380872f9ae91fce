#include "tokens/location.hpp"

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "tokens/inventory.hpp"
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

}  // namespace tokens
