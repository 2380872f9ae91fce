#include "tokens/key_match.hpp"

#include <algorithm>
#include <array>

namespace tokens {
namespace {

// rsaEncryption, 1.2.840.113549.1.1.1
constexpr std::array<unsigned char, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

bool same_bytes(der::Span a, der::Span b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

der::Span without_leading_zeros(der::Span number) {
    while (!number.empty() && number.front() == 0) number = number.subspan(1);
    return number;
}

// A non-negative INTEGER's magnitude; nullopt for a negative one or one
// not in the shortest form (a zero byte ahead of a byte below 0x80).
std::optional<der::Span> unsigned_integer(der::Span &input) {
    const auto content = der::read_tagged(input, der::kInteger);
    if (!content || content->empty() || (content->front() & 0x80) != 0) return std::nullopt;
    if (content->size() > 1 && content->front() == 0 && ((*content)[1] & 0x80) == 0) return std::nullopt;
    return without_leading_zeros(*content);
}

// The public key of a CKA_PUBLIC_KEY_INFO value; nullopt when it is empty
// or does not read, which says nothing about the key.
std::optional<PublicKey> reported_public_key(const std::optional<Bytes> &info) {
    if (!info || info->empty()) return std::nullopt;
    return read_public_key_info(*info);
}

KeyFit fit_of(bool same) { return same ? KeyFit::belongs : KeyFit::other_key; }

KeyFit rsa_fit(const PublicKey &certificate_key, const KeyPublicParts &key) {
    const auto numbers = rsa_numbers(certificate_key);
    // An RSA key cannot belong to a certificate for another algorithm; a
    // certificate whose RSA key does not read leaves the question open.
    if (!numbers) return same_bytes(certificate_key.algorithm, kRsaEncryption) ? KeyFit::cannot_tell : KeyFit::other_key;
    if (!same_bytes(numbers->modulus, without_leading_zeros(*key.modulus))) return KeyFit::other_key;
    if (key.public_exponent && !key.public_exponent->empty())
        return fit_of(same_bytes(numbers->exponent, without_leading_zeros(*key.public_exponent)));
    return KeyFit::belongs;
}

}  // namespace

std::optional<der::Span> subject_public_key_info(der::Span certificate) {
    auto outer = der::read_whole(certificate, der::kSequence);
    if (!outer) return std::nullopt;
    auto tbs = der::read_tagged(*outer, der::kSequence);
    if (!tbs) return std::nullopt;
    // version [0] EXPLICIT is optional (absent for version 1).
    der::Span fields = *tbs;
    (void)der::read_tagged(fields, der::kExplicit0);
    if (!der::read_tagged(fields, der::kInteger)) return std::nullopt;  // serialNumber
    for (int i = 0; i < 4; ++i)  // signature, issuer, validity, subject
        if (!der::read_tagged(fields, der::kSequence)) return std::nullopt;
    const der::Span at = fields;
    if (!der::read_tagged(fields, der::kSequence)) return std::nullopt;
    return at.first(at.size() - fields.size());
}

std::optional<PublicKey> read_public_key_info(der::Span info) {
    auto fields = der::read_whole(info, der::kSequence);
    if (!fields) return std::nullopt;
    auto algorithm = der::read_tagged(*fields, der::kSequence);
    if (!algorithm) return std::nullopt;
    const auto oid = der::read_tagged(*algorithm, der::kObjectIdentifier);
    if (!oid || oid->empty()) return std::nullopt;
    const auto bits = der::read_tagged(*fields, der::kBitString);
    // A key is a whole number of bytes: the unused-bits byte must be zero.
    if (!bits || bits->empty() || bits->front() != 0 || !fields->empty()) return std::nullopt;
    return PublicKey{*oid, bits->subspan(1)};
}

std::optional<RsaNumbers> rsa_numbers(const PublicKey &key) {
    if (!same_bytes(key.algorithm, kRsaEncryption)) return std::nullopt;
    auto fields = der::read_whole(key.key, der::kSequence);
    if (!fields) return std::nullopt;
    const auto modulus = unsigned_integer(*fields);
    const auto exponent = unsigned_integer(*fields);
    if (!modulus || !exponent || !fields->empty() || modulus->empty()) return std::nullopt;
    return RsaNumbers{*modulus, *exponent};
}

KeyFit key_fit(der::Span certificate, const KeyPublicParts &key) {
    const auto info = subject_public_key_info(certificate);
    if (!info) return KeyFit::cannot_tell;
    const auto certificate_key = read_public_key_info(*info);
    if (!certificate_key) return KeyFit::cannot_tell;
    if (const auto reported = reported_public_key(key.public_key_info))
        return fit_of(same_bytes(reported->algorithm, certificate_key->algorithm) &&
                      same_bytes(reported->key, certificate_key->key));
    if (key.modulus && !without_leading_zeros(*key.modulus).empty()) return rsa_fit(*certificate_key, key);
    return KeyFit::cannot_tell;
}

}  // namespace tokens
