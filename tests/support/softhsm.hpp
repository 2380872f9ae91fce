#pragma once
// A throwaway SoftHSM2 token store in a temporary directory, with RSA and EC
// keys and certificates made by OpenSSL and imported by pkcs11-tool, and
// Ed25519 keys made on the token with a certificate issued for them.

#include <string>
#include <utility>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

// Ed25519 keys are generated on the token (pkcs11-tool cannot import an
// Ed25519 private key); the others are made by OpenSSL and imported.
enum class KeyKind { Rsa2048, Rsa4096, EcP256, EcP384, Ed25519 };

struct KeyOptions {
    std::string id_hex = "01";        // CKA_ID of every object made
    std::string label = "key";
    bool certificate = true;          // import the self-signed certificate
    bool public_key = true;           // import the public key object
    bool always_authenticate = false;  // CKA_ALWAYS_AUTHENTICATE on the private key
    bool private_key = true;           // import the private key
    bool certificate_id = true;        // give the certificate the CKA_ID too
};

// One slot as pkcs11-tool -L reports it.
struct SlotListing {
    unsigned long id = 0;
    bool initialised = false;  // false for SoftHSM2's spare slot
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
};

// The slots of a pkcs11-tool -L listing, in its order.
std::vector<SlotListing> slots_in_listing(const std::string &listing);

struct ImportedKey {
    std::string key_pem;  // path of the private key (PEM) in the store's directory; empty when made on the token
    Bytes certificate_der;
    std::string fingerprint;  // SHA-256 of the DER, lowercase hex (computed by OpenSSL)
};

class SoftHsm {
public:
    SoftHsm();
    ~SoftHsm();
    SoftHsm(const SoftHsm &) = delete;
    SoftHsm &operator=(const SoftHsm &) = delete;

    // Initialises a token in the next free slot.
    void init_token(const std::string &label, const std::string &pin = "1234");
    ImportedKey add_key(const std::string &token_label, KeyKind kind, const KeyOptions &options = {},
                        const std::string &pin = "1234");

    // The slots in the order pkcs11-tool -L lists them.
    std::vector<SlotListing> list_slots() const;
    // Runs pkcs11-tool on this store's module; fails the test when it fails.
    std::string pkcs11_tool(const std::string &arguments) const;

    // SOFTHSM2_CONF for a spawned helper.
    std::vector<std::pair<std::string, std::string>> environment() const;
    const std::string &directory() const { return directory_; }

    // The SoftHSM2 module library found when the tests were configured.
    static std::string module_path();

private:
    ImportedKey generate_ed25519(const std::string &token_label, const KeyOptions &options, const std::string &pin);

    std::string directory_;
    std::string config_;
    int keys_made_ = 0;
};

struct CommandOutcome {
    std::string output;    // standard output and standard error together
    int exit_status = -1;  // -1 when it did not exit normally
};

// `text` as one shell word, whatever quotes it holds.
std::string shell_quoted(const std::string &text);
// The bytes of the file at `path`; empty when it cannot be read.
std::string file_text(const std::string &path);

// Runs a shell command with the given variables set and returns what it
// printed and how it ended, whatever that was.
CommandOutcome try_command(const std::string &command,
                           const std::vector<std::pair<std::string, std::string>> &environment = {});
// The same, for commands that must work: fails the test (and throws) when it
// exits non-zero. Returns its output.
std::string run_command(const std::string &command,
                        const std::vector<std::pair<std::string, std::string>> &environment = {});

}  // namespace test_support
