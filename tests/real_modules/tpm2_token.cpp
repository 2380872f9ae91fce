/*
 * Builds a TPM-backed token by running command-line tools in a fixed order. The constructor first
 * checks that the tools are there and records a reason in unusable_ when they are not; only then
 * does it create the directory and call provision(), whose failures are thrown. directory_ and
 * port_ tie the steps together: environment(), ptool() and certify() derive their paths and
 * addresses from them. The simulator keeps running until the destructor, while the bus and the
 * resource manager live only as long as provision().
 */
#include "real_modules/tpm2_token.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/softhsm.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::string>>;

// tpm2_ptool is the Python package's entry point; the system's interpreter
// has the package, whatever python3 comes first on the PATH.
const std::string kPython = "/usr/bin/python3";
const std::string kSoPin = "So-pin-4711";

// The name goes into the command unquoted, so it has to be a plain word.
bool installed(const std::string &program) { return try_command("command -v " + program).exit_status == 0; }

}  // namespace

std::string Tpm2Token::module_path() { return TPM2_PKCS11_MODULE; }

// On an early return directory_ is still empty and simulator_ null, which leaves the destructor
// nothing to clean up.
Tpm2Token::Tpm2Token() {
    for (const char *program : {"swtpm", "swtpm_setup", "tpm2_startup", "dbus-daemon", "tpm2-abrmd"}) {
        if (!installed(program)) {
            unusable_ = std::string(program) + " is not installed (scripts/install-deps installs it on Debian and Ubuntu)";
            return;
        }
    }
    // The import is tried with the interpreter ptool() uses, so a package visible only to another
    // python3 does not count.
    if (!fs::exists(module_path()) || try_command(kPython + " -c 'import tpm2_pkcs11.tpm2_ptool'").exit_status != 0) {
        unusable_ = "tpm2-pkcs11 and its tools are not installed";
        return;
    }
    directory_ = make_temp_dir("p11bridge-tpm2");
    try {
        provision();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the same cleanup
        // is done here, the simulator stopped before its state directory goes.
        if (simulator_) simulator_->stop();
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        throw;
    }
}

Tpm2Token::~Tpm2Token() {
    if (simulator_) simulator_->stop();
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

Environment Tpm2Token::environment() const {
    // Meaningful only after provision() has chosen port_, which is 0 until then.
    return {{"TPM2_PKCS11_STORE", directory_ + "/store"},
            {"TPM2_PKCS11_TCTI", "swtpm:host=127.0.0.1,port=" + std::to_string(port_)},
            // The TSS writes warnings to standard error otherwise.
            {"TSS2_LOG", "all+NONE"}};
}

// Callers pass the subcommand and its options, already quoted; `env` decides how the TPM is
// reached.
std::string Tpm2Token::ptool(const std::string &arguments, const Environment &env) const {
    return run_command(kPython + " -m tpm2_pkcs11.tpm2_ptool " + arguments + " --path " + shell_quoted(directory_ + "/store"),
                       env);
}

std::string Tpm2Token::pkcs11_tool(const std::string &arguments) const {
    return run_command("pkcs11-tool --module " + shell_quoted(module_path()) + " " + arguments, environment());
}

void Tpm2Token::provision() {
    const std::string &dir = directory_;
    fs::create_directories(dir + "/state");
    fs::create_directories(dir + "/store");
    pin_ = kPin;
    // The TPM state must exist before the simulator starts on the same directory.
    run_command("swtpm_setup --tpm2 --tpmstate " + shell_quoted(dir + "/state") + " --createek --overwrite");
    // Two adjacent ports: commands on port_, control on port_ + 1, where the swtpm TCTI expects
    // it. With 4000 chosen, control is on 4001.
    port_ = free_port_pair();
    const std::string port = std::to_string(port_);
    simulator_ = std::make_unique<Service>(
        std::vector<std::string>{"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir + "/state", "--flags",
                                 "not-need-init", "--server", "type=tcp,port=" + port + ",bindaddr=127.0.0.1",
                                 "--ctrl", "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1"},
        Environment{}, dir + "/swtpm.log");
    const std::string direct = "swtpm:host=127.0.0.1,port=" + port;
    // Readiness probe and first real command in one: it fails until the simulator listens, and the
    // try that succeeds gives the TPM the startup it needs before other commands.
    if (!wait_until(10, [&] { return try_command("tpm2_startup -c -T " + direct).exit_status == 0; }))
        throw std::runtime_error("the TPM simulator did not start: " + simulator_->log());

    // Provisioning needs a resource manager: tpm2-abrmd on a bus of our own.
    const std::string bus = dir + "/bus";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before dbus-daemon reads it.
    std::ofstream(dir + "/bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << bus
                                     << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    Service bus_daemon({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork"}, Environment{},
                       dir + "/dbus.log");
    // The socket file appearing is the sign that clients can connect.
    if (!wait_until(10, [&] { return fs::exists(bus); })) throw std::runtime_error("no D-Bus: " + bus_daemon.log());
    const Environment session{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}};
    Service resource_manager({"tpm2-abrmd", "--session", "--allow-root", "--flush-all", "--tcti=" + direct}, session,
                             dir + "/abrmd.log");
    // The module's own variable and the one for the tpm2 command-line tools both have to name the
    // resource manager, since provisioning uses both.
    Environment provisioning = session;
    provisioning.emplace_back("TPM2_PKCS11_TCTI", "tabrmd:bus_type=session");
    provisioning.emplace_back("TPM2TOOLS_TCTI", "tabrmd:bus_type=session");
    provisioning.emplace_back("TSS2_LOG", "all+NONE");
    provisioning.emplace_back("TPM2_PKCS11_STORE", dir + "/store");
    // A query answered through the resource manager shows that the bus, the manager and the
    // simulator work together.
    if (!wait_until(10, [&] {
            return try_command("tpm2_getcap properties-fixed", provisioning).exit_status == 0;
        }))
        throw std::runtime_error("tpm2-abrmd did not come up: " + resource_manager.log());

    // The order matters: init creates the primary object in the empty store, addtoken refers to it
    // as --pid=1, and the addkey calls find the token by its label.
    ptool("init", provisioning);
    ptool("addtoken --pid=1 --sopin=" + shell_quoted(kSoPin) + " --userpin=" + shell_quoted(pin_) + " --label=" + shell_quoted(kLabel),
          provisioning);
    // tpm2_ptool stores the id as text: --id=01 gives CKA_ID 0x30 0x31.
    ptool("addkey --algorithm=rsa2048 --label=" + shell_quoted(kLabel) + " --userpin=" + shell_quoted(pin_) +
              " --key-label=rsa --id=01",
          provisioning);
    ptool("addkey --algorithm=ecc256 --label=" + shell_quoted(kLabel) + " --userpin=" + shell_quoted(pin_) +
              " --key-label=ec --id=02",
          provisioning);
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                shell_quoted(dir + "/ca.key") + " -out " + shell_quoted(dir + "/ca.crt") + " -subj /CN=throwaway-ca -days 30");
    // The ids are the stored text in hex: "01" is 3031, "02" is 3032. The listing test expects the
    // RSA certificate first, then the EC one.
    rsa_ = certify("3031", "rsa", provisioning);
    ec_ = certify("3032", "ec", provisioning);
    // The manager is a client of the bus, so it is stopped first; the simulator stays up for the
    // direct connections that environment() describes.
    resource_manager.stop();
    bus_daemon.stop();
}

// A certificate for the token's key `name`, issued by the throwaway CA for
// the public key read from the token, and stored beside the key.
Tpm2Key Tpm2Token::certify(const std::string &id_hex, const std::string &name, const Environment &env) {
    const std::string base = directory_ + "/" + name;
    run_command("pkcs11-tool --module " + shell_quoted(module_path()) + " --token-label " + shell_quoted(kLabel) +
                    " --read-object --type pubkey --id " + id_hex + " -o " + shell_quoted(base + ".pub"),
                env);
    run_command("openssl pkey -pubin -inform der -in " + shell_quoted(base + ".pub") + " -out " + shell_quoted(base + ".pub.pem"));
    // The request is signed with a throwaway key, because the token's private key is not available
    // as a file for openssl. Only its subject matters.
    run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                shell_quoted(base + ".csr.key") + " -subj /CN=tpm-" + name + " -out " + shell_quoted(base + ".csr"));
    // -force_pubkey replaces the request's key with the one read from the token, so signatures
    // made by the token verify against this certificate.
    run_command("openssl x509 -req -in " + shell_quoted(base + ".csr") + " -CA " + shell_quoted(directory_ + "/ca.crt") +
                " -CAkey " + shell_quoted(directory_ + "/ca.key") + " -CAcreateserial -force_pubkey " +
                shell_quoted(base + ".pub.pem") + " -days 30 -out " + shell_quoted(base + ".crt"));
    ptool("addcert --label=" + shell_quoted(kLabel) + " --key-label=" + name + " " + shell_quoted(base + ".crt"), env);
    run_command("openssl x509 -in " + shell_quoted(base + ".crt") + " -outform der -out " + shell_quoted(base + ".der"));
    const std::string der = file_text(base + ".der");
    Tpm2Key key;
    key.certificate_der.assign(der.begin(), der.end());
    // The hash is taken over the DER bytes, and the tests send it as "cert" to select the key.
    key.fingerprint = sha256_hex(key.certificate_der);
    return key;
}

}  // namespace test_support
