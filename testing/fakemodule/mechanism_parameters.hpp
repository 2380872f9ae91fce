#pragma once
// What the module makes of a C_SignInit mechanism's parameter: which
// parameters it takes, and how the log shows them.

#include <optional>

#include "call_log.hpp"
#include "pkcs11/types.h"

namespace fake {

// CKM_RSA_PKCS_PSS takes exactly a CK_RSA_PKCS_PSS_PARAMS; any other
// mechanism takes whatever parameter it is given, as before.
bool parameter_fits(const CK_MECHANISM &mechanism);

// The CK_RSA_PKCS_PSS_PARAMS of a CKM_RSA_PKCS_PSS whose parameter fits.
std::optional<CK_RSA_PKCS_PSS_PARAMS> pss_parameters(const CK_MECHANISM &mechanism);

// Adds "hash=CKM_SHA256 mgf=CKG_MGF1_SHA256 salt=32" for a PSS parameter
// that fits; nothing for any other mechanism or parameter.
void log_parameter_fields(LogLine &line, const CK_MECHANISM &mechanism);

}  // namespace fake
