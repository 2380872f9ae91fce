#pragma once
// A tpm2-pkcs11 token on a swtpm TPM 2.0 simulator, all in a temporary
// directory: the simulator on a free loopback port pair, a token made with
// tpm2_ptool (through tpm2-abrmd on a private D-Bus session bus, which
// provisioning needs and which is stopped again afterwards), an RSA-2048 and
// a P-256 key with certificates from a throwaway CA. The helper then talks
// to the simulator directly.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/service.hpp"
#include "support/signature_check.hpp"

namespace test_support {

struct Tpm2Key {
    Bytes certificate_der;
    std::string fingerprint;
};

class Tpm2Token {
public:
    static constexpr const char *kLabel = "p11bridge tpm";

    Tpm2Token();
    ~Tpm2Token();
    Tpm2Token(const Tpm2Token &) = delete;
    Tpm2Token &operator=(const Tpm2Token &) = delete;

    // Why the token cannot be made here; empty when it was.
    const std::string &unusable() const { return unusable_; }

    static std::string module_path();
    // TPM2_PKCS11_STORE and a TCTI straight to the simulator.
    std::vector<std::pair<std::string, std::string>> environment() const;
    const std::string &pin() const { return pin_; }
    const Tpm2Key &rsa() const { return rsa_; }
    const Tpm2Key &ec() const { return ec_; }
    // pkcs11-tool on the module, with the helper's environment.
    std::string pkcs11_tool(const std::string &arguments) const;

private:
    void provision();
    std::string ptool(const std::string &arguments, const std::vector<std::pair<std::string, std::string>> &env) const;
    Tpm2Key certify(const std::string &id_hex, const std::string &name,
                    const std::vector<std::pair<std::string, std::string>> &env);

    std::string unusable_;
    std::string directory_;
    std::string pin_;
    int port_ = 0;
    std::unique_ptr<Service> simulator_;
    Tpm2Key rsa_, ec_;
};

}  // namespace test_support
