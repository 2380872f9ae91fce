#include "support/return_value_table.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

// A row is name <TAB> value in hex <TAB> description, after a header line.
std::vector<ReturnValueRow> read_rows() {
    std::ifstream file(std::string(TEST_DATA_DIR) + "/pkcs11-return-values.tsv", std::ios::binary);
    std::vector<ReturnValueRow> rows;
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        const auto first_tab = line.find('\t');
        const auto second_tab = line.find('\t', first_tab + 1);
        rows.push_back({line.substr(0, first_tab),
                        std::stoul(line.substr(first_tab + 1, second_tab - first_tab - 1), nullptr, 16),
                        line.substr(second_tab + 1)});
    }
    return rows;
}

}  // namespace

const std::vector<ReturnValueRow> &standard_return_values() {
    static const std::vector<ReturnValueRow> rows = read_rows();
    return rows;
}

std::string return_value_description(unsigned long rv) {
    if (rv >= 0x80000000UL) {
        std::ostringstream text;
        text << "CKR_VENDOR_DEFINED(0x" << std::hex << rv << ")";
        return text.str();
    }
    for (const ReturnValueRow &row : standard_return_values())
        if (row.value == rv) return row.description.empty() ? row.name : row.description;
    throw std::out_of_range("no return value " + std::to_string(rv) + " in pkcs11-return-values.tsv");
}

std::string pkcs11_error_text(const std::string &function, unsigned long rv) {
    return "Function::" + function + ": PKCS11 error: " + return_value_description(rv);
}

}  // namespace test_support
