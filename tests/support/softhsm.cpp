#include "softhsm.hpp"

#include "support/hex.hpp"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test_support {
namespace {

std::string quote(const std::string &text) { return shell_quoted(text); }

std::string key_algorithm(KeyKind kind) {
    switch (kind) {
        case KeyKind::Rsa2048: return "-newkey rsa:2048";
        case KeyKind::Rsa4096: return "-newkey rsa:4096";
        case KeyKind::EcP256: return "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        case KeyKind::EcP384: return "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
        case KeyKind::Ed25519: return "-newkey ed25519";
    }
    return {};
}

}  // namespace

std::string shell_quoted(const std::string &text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

CommandOutcome try_command(const std::string &command,
                           const std::vector<std::pair<std::string, std::string>> &environment) {
    std::string prefix;
    for (const auto &[name, value] : environment) prefix += name + "=" + quote(value) + " ";
    const std::string full = prefix + command + " 2>&1";
    FILE *pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    CommandOutcome outcome;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) outcome.output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    return outcome;
}

std::string run_command(const std::string &command, const std::vector<std::pair<std::string, std::string>> &environment) {
    CommandOutcome outcome = try_command(command, environment);
    if (outcome.exit_status != 0) {
        ADD_FAILURE() << "command failed: " << command << "\n" << outcome.output;
        throw std::runtime_error("command failed: " + command);
    }
    return std::move(outcome.output);
}

SoftHsm::SoftHsm() {
    std::string pattern = (std::filesystem::temp_directory_path() / "p11bridge-softhsm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    directory_ = pattern;
    std::filesystem::create_directory(directory_ + "/tokens");
    config_ = directory_ + "/softhsm2.conf";
    std::ofstream(config_) << "directories.tokendir = " << directory_ << "/tokens\n"
                           << "objectstore.backend = file\n"
                           << "log.level = ERROR\n"
                           << "slots.removable = false\n";
}

SoftHsm::~SoftHsm() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::pair<std::string, std::string>> SoftHsm::environment() const { return {{"SOFTHSM2_CONF", config_}}; }

std::string SoftHsm::module_path() { return SOFTHSM2_MODULE; }

void SoftHsm::init_token(const std::string &label, const std::string &pin) {
    run_command("softhsm2-util --init-token --free --label " + quote(label) + " --pin " + quote(pin) +
                    " --so-pin 87654321",
                environment());
}

std::string SoftHsm::pkcs11_tool(const std::string &arguments) const {
    return run_command("pkcs11-tool --module " + quote(module_path()) + " " + arguments, environment());
}

// pkcs11-tool -L prints one block per slot:
//   Slot 0 (0x2c805f47): SoftHSM slot ID 0x2c805f47
//     token label        : Token A
//     ...
//     serial num         : fa767a202c805f47
// and for a slot without an initialised token "token state:   uninitialized".
std::vector<SlotListing> slots_in_listing(const std::string &listing) {
    std::vector<SlotListing> slots;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Slot ", 0) == 0) {
            const auto open = line.find("(0x");
            if (open == std::string::npos) continue;
            SlotListing slot;
            slot.id = std::stoul(line.substr(open + 3), nullptr, 16);
            slots.push_back(slot);
            continue;
        }
        if (slots.empty()) continue;
        const auto colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, line.find_last_not_of(' ', colon) + 1);
        const std::string value = line.substr(colon + 3);
        SlotListing &slot = slots.back();
        if (key == "  token label") {
            slot.label = value;
            slot.initialised = true;
        } else if (key == "  token manufacturer") {
            slot.manufacturer = value;
        } else if (key == "  token model") {
            slot.model = value;
        } else if (key == "  serial num") {
            slot.serial = value;
        }
    }
    return slots;
}

std::vector<SlotListing> SoftHsm::list_slots() const { return slots_in_listing(pkcs11_tool("-L")); }

ImportedKey SoftHsm::add_key(const std::string &token_label, KeyKind kind, const KeyOptions &options,
                             const std::string &pin) {
    if (kind == KeyKind::Ed25519) return generate_ed25519(token_label, options, pin);
    const std::string base = directory_ + "/key" + std::to_string(++keys_made_);
    ImportedKey key;
    key.key_pem = base + ".pem";
    run_command("openssl req -x509 " + key_algorithm(kind) + " -nodes -keyout " + quote(key.key_pem) + " -out " +
                quote(base + ".crt") + " -subj " + quote("/CN=" + options.label) + " -days 3650");
    run_command("openssl x509 -in " + quote(base + ".crt") + " -outform der -out " + quote(base + ".der"));
    run_command("openssl pkcs8 -topk8 -nocrypt -in " + quote(key.key_pem) + " -outform der -out " +
                quote(base + ".p8"));
    run_command("openssl pkey -in " + quote(key.key_pem) + " -pubout -outform der -out " + quote(base + ".pub"));
    const std::string der_text = file_text(base + ".der");
    key.certificate_der.assign(der_text.begin(), der_text.end());
    key.fingerprint = sha256_hex(key.certificate_der);

    const std::string common = "--token-label " + quote(token_label) + " --login --pin " + quote(pin) + " --id " +
                               options.id_hex + " --label " + quote(options.label) + " ";
    std::string private_flags = common + "--write-object " + quote(base + ".p8") + " --type privkey --usage-sign";
    if (options.always_authenticate) private_flags += " --always-auth";
    if (options.private_key) pkcs11_tool(private_flags);
    if (options.public_key) pkcs11_tool(common + "--write-object " + quote(base + ".pub") + " --type pubkey");
    const std::string without_id = "--token-label " + quote(token_label) + " --login --pin " + quote(pin) +
                                   " --label " + quote(options.label) + " ";
    if (options.certificate)
        pkcs11_tool((options.certificate_id ? common : without_id) + "--write-object " + quote(base + ".der") +
                    " --type cert");
    return key;
}

// The key pair is made on the token; its public key, exported, goes into a
// certificate that a throwaway CA issues (the request is signed by the CA's
// key, whose public key -force_pubkey replaces).
ImportedKey SoftHsm::generate_ed25519(const std::string &token_label, const KeyOptions &options,
                                      const std::string &pin) {
    const std::string base = directory_ + "/key" + std::to_string(++keys_made_);
    const std::string common = "--token-label " + quote(token_label) + " --login --pin " + quote(pin) + " --id " +
                               options.id_hex + " --label " + quote(options.label) + " ";
    std::string generate = common + "--keypairgen --key-type EC:edwards25519 --usage-sign";
    if (options.always_authenticate) generate += " --always-auth";
    pkcs11_tool(generate);
    // pkcs11-tool writes an Ed25519 public key as PEM or as DER, by release;
    // OpenSSL 3 reads either for -force_pubkey.
    pkcs11_tool("--token-label " + quote(token_label) + " --read-object --type pubkey --id " + options.id_hex +
                " --output-file " + quote(base + ".pub"));
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                quote(base + ".ca.key") + " -out " + quote(base + ".ca.crt") + " -subj '/CN=throwaway CA' -days 3650");
    run_command("openssl req -new -key " + quote(base + ".ca.key") + " -subj " + quote("/CN=" + options.label) +
                " -out " + quote(base + ".csr"));
    run_command("openssl x509 -req -in " + quote(base + ".csr") + " -CA " + quote(base + ".ca.crt") + " -CAkey " +
                quote(base + ".ca.key") + " -force_pubkey " + quote(base + ".pub") +
                " -days 3650 -outform der -out " + quote(base + ".der"));
    ImportedKey key;
    const std::string der_text = file_text(base + ".der");
    key.certificate_der.assign(der_text.begin(), der_text.end());
    key.fingerprint = sha256_hex(key.certificate_der);
    if (options.certificate) pkcs11_tool(common + "--write-object " + quote(base + ".der") + " --type cert");
    return key;
}

}  // namespace test_support
