#pragma once
// The standard's list of PKCS#11 return values as the tests know it, read
// from tests/data/pkcs11-return-values.tsv. It is kept apart from the
// helper's own list on purpose: a wrong entry there shows as a difference.

#include <string>
#include <vector>

namespace test_support {

struct ReturnValueRow {
    std::string name;         // "CKR_PIN_INCORRECT"
    unsigned long value;
    std::string description;  // empty where the standard gives none
};

// Every row of the file, in its order.
const std::vector<ReturnValueRow> &standard_return_values();

// How the helper describes `rv`: the standard's words, the name where it
// gives none, CKR_VENDOR_DEFINED(0x...) from the vendor range up.
std::string return_value_description(unsigned long rv);

// "Function::Login: PKCS11 error: <description>", the text of a failure
// that `function` ("Login") returned `rv` with.
std::string pkcs11_error_text(const std::string &function, unsigned long rv);

}  // namespace test_support
