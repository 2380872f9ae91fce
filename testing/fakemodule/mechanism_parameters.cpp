/*
 * Decides whether a mechanism's parameter is acceptable and reads the PSS fields out of it, with
 * all three public functions relying on one check so that they agree on what fits.
 */
#include "mechanism_parameters.hpp"

#include "names.hpp"

namespace fake {
namespace {

const CK_RSA_PKCS_PSS_PARAMS *pss_parameter_in(const CK_MECHANISM &mechanism) {
    if (mechanism.mechanism != CKM_RSA_PKCS_PSS) return nullptr;
    // The length must match before the cast, so that no field is read past a shorter buffer; a
    // longer one is refused too.
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return nullptr;
    return static_cast<const CK_RSA_PKCS_PSS_PARAMS *>(mechanism.pParameter);
}

}  // namespace

bool parameter_fits(const CK_MECHANISM &mechanism) {
    return mechanism.mechanism != CKM_RSA_PKCS_PSS || pss_parameter_in(mechanism) != nullptr;
}

std::optional<CK_RSA_PKCS_PSS_PARAMS> pss_parameters(const CK_MECHANISM &mechanism) {
    const CK_RSA_PKCS_PSS_PARAMS *pss = pss_parameter_in(mechanism);
    if (pss == nullptr) return std::nullopt;
    return *pss;
}

void log_parameter_fields(LogLine &line, const CK_MECHANISM &mechanism) {
    const CK_RSA_PKCS_PSS_PARAMS *pss = pss_parameter_in(mechanism);
    if (pss == nullptr) return;
    line.argument("hash", mechanism_text(pss->hashAlg))
        .argument("mgf", mgf_text(pss->mgf))
        .argument("salt", pss->sLen);
}

}  // namespace fake
