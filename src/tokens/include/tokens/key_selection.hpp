#pragma once
// Which private key signs for the certificate a sign request designates,
// searched once the user is logged in.

#include "pkcs11/types.h"
#include "tokens/location.hpp"
#include "tokens/module_session.hpp"
#include "tokens/result.hpp"

namespace tokens {

// The one private key in the logged-in `session` that belongs to the
// certificate: with its CKA_ID when it has one, else the only private key
// that is not shown to be another's (key_match.hpp says what shows it).
Result<CK_OBJECT_HANDLE> find_private_key(CK_SESSION_HANDLE session, const ModuleSession &module,
                                          const CertificateLocation &certificate);

}  // namespace tokens
