#pragma once
// A token and its certificates as the listing shows them. Plain data without
// the PKCS#11 binding, so that the layer that writes the listing into the
// response sees nothing of the binding.

#include <string>
#include <vector>

namespace tokens {

struct CertificateEntry {
    std::string der;  // CKA_VALUE in Base64
    bool has_key = false;

    friend bool operator==(const CertificateEntry &, const CertificateEntry &) = default;
};

struct TokenEntry {
    std::string label;
    std::string serial;
    std::string manufacturer;
    std::string model;
    bool pin_pad = false;
    bool keys_visible = false;
    std::vector<CertificateEntry> certificates;

    friend bool operator==(const TokenEntry &, const TokenEntry &) = default;
};

}  // namespace tokens
