#pragma once
// The token inventory: every token a module shows, read without login.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/outcome.hpp"
#include "tokens/bytes.hpp"
#include "tokens/module_session.hpp"
#include "tokens/result.hpp"
#include "tokens/token_entry.hpp"

namespace tokens {

// The raw bytes one listed certificate was made from.
struct CertificateRecord {
    Bytes value;  // CKA_VALUE, never empty
    Bytes id;     // CKA_ID, empty when the object has none
};

// The texts and flags of the token in `slot`, read from its token information
// alone (no session, no certificates).
p11::Outcome<TokenEntry> describe_token(const p11::FunctionList &functions, CK_SLOT_ID slot);

// How a walk over a token's certificates ended, when no search or read failed.
enum class CertificateWalk { all_read, stopped };

// Called with each certificate record in the module's order; returns whether
// the walk goes on.
using CertificateVisitor = std::function<bool(CertificateRecord &)>;

// Searches the session's certificate objects and reads them one by one,
// handing each that has a value to `visit`, until it asks to stop or the
// search or a read fails. Objects after the stop are not read.
p11::Outcome<CertificateWalk> walk_certificates(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                                const CertificateVisitor &visit);

// The token in `slot`, or the error that kept it from being read in full
// (list_tokens passes such a slot over without a report).
p11::Outcome<TokenEntry> read_token(const ModuleSession &module, CK_SLOT_ID slot);

// Every readable token of the module at `module_path`.
Result<std::vector<TokenEntry>> list_tokens(std::string_view module_path);

}  // namespace tokens
