#include "tokens/mechanism.hpp"

namespace tokens {

// Rows in the order of the enumeration, so that a mechanism is its index.
static_assert([] {
    for (std::size_t i = 0; i < kMechanisms.size(); ++i)
        if (static_cast<std::size_t>(kMechanisms[i].mechanism) != i) return false;
    return true;
}());

const MechanismRow &mechanism_row(Mechanism mechanism) { return kMechanisms[static_cast<std::size_t>(mechanism)]; }

std::optional<Mechanism> mechanism_named(std::string_view name) {
    for (const MechanismRow &row : kMechanisms)
        if (row.name == name) return row.mechanism;
    return std::nullopt;
}

SignMechanism::SignMechanism(Mechanism mechanism, std::size_t data_length) {
    const MechanismRow &row = mechanism_row(mechanism);
    mechanism_ = CK_MECHANISM{row.type, nullptr, 0};
    if (row.parameter != MechanismParameter::pss_for_length) return;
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
