#pragma once
// Which token and certificate a sign request designates, found before the
// login (the key is searched for after it: key_selection.hpp).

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

}  // namespace tokens
