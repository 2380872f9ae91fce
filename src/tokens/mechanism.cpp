#include "tokens/mechanism.hpp"

namespace tokens {
namespace {

CK_MECHANISM_TYPE mechanism_type(Mechanism mechanism) {
    switch (mechanism) {
        case Mechanism::rsa: return CKM_RSA_PKCS;
        case Mechanism::ecdsa: return CKM_ECDSA;
        case Mechanism::rsa_pss: return CKM_RSA_PKCS_PSS;
        case Mechanism::eddsa: return CKM_EDDSA;
    }
    return CKM_RSA_PKCS;
}

}  // namespace

std::optional<CK_RSA_PKCS_PSS_PARAMS> pss_parameters_for(std::size_t hash_length) {
    switch (hash_length) {
        case 32: return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, 32};
        case 48: return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA384, CKG_MGF1_SHA384, 48};
        case 64: return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA512, CKG_MGF1_SHA512, 64};
        default: return std::nullopt;
    }
}

SignMechanism::SignMechanism(Mechanism mechanism, std::size_t data_length)
    : mechanism_{mechanism_type(mechanism), nullptr, 0} {
    if (mechanism != Mechanism::rsa_pss) return;
    // The sign flow refuses other lengths before the module is opened; were
    // one to get here, the mechanism goes without a parameter and the module
    // says what it makes of that.
    const auto parameters = pss_parameters_for(data_length);
    if (!parameters) return;
    pss_ = *parameters;
    mechanism_.pParameter = &pss_;
    mechanism_.ulParameterLen = sizeof pss_;
}

}  // namespace tokens
