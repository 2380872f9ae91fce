#pragma once
// Which token, certificate and private key a sign request designates.

#include <string>
#include <string_view>

#include "tokens/bytes.hpp"
#include "tokens/module_session.hpp"
#include "tokens/result.hpp"

namespace tokens {

// How a sign request names its token and certificate.
struct CertificateQuery {
    std::string_view serial;  // the token's serial number; may be empty
    std::string_view label;   // consulted only when both serials are empty
    std::string_view cert;    // the certificate's fingerprint
};

struct CertificateLocation {
    CK_SLOT_ID slot = 0;
    Bytes certificate_id;  // CKA_ID of the certificate; empty when it has none
    Bytes certificate;     // its CKA_VALUE (DER)
};

// SHA-256 of the DER bytes as 64 lowercase hexadecimal digits.
std::string certificate_fingerprint(const Bytes &der);

// The first slot, in the module's order, whose token matches the query and
// holds a certificate with the fingerprint. Only what that answer depends on
// is read: the token information of each slot, and the certificates of a
// matching token up to the first with the fingerprint.
Result<CertificateLocation> locate_certificate(const ModuleSession &module, const CertificateQuery &query);

// The one private key in the logged-in `session` that belongs to the
// certificate: with its CKA_ID when it has one, else the only private key
// that is not shown to belong to another public key.
Result<CK_OBJECT_HANDLE> find_private_key(CK_SESSION_HANDLE session, const ModuleSession &module,
                                          const CertificateLocation &certificate);

}  // namespace tokens
