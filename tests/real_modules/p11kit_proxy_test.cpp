// p11-kit-proxy behind the helper, over three modules at once: SoftHSM2,
// p11-kit's trust module and NSS softokn (which needs init parameters, so it
// is only usable through the proxy). The proxy's module configuration is
// written by the test into a home directory of its own.
//
// p11-kit reads no user configuration for root, and the system-wide one
// (/etc/pkcs11) is left alone: when the tests run as root, the helper and
// pkcs11-tool run as the unprivileged user "nobody" (setpriv), with HOME
// and XDG_CONFIG_HOME pointing into the test's directory, which is given to
// that user. The
// same-named files there override the system's module files: the trust
// module is enabled in the proxy, OpenSC and tpm2-pkcs11 are disabled.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "real_modules/module_leaks.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/service.hpp"
#include "support/signature_check.hpp"
#include "support/softhsm.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::file_text;
using test_support::run_command;
using test_support::shell_quoted;
using nlohmann::json;

const std::string kProxy = P11KIT_PROXY_MODULE;
const std::string kNssSoftokn = NSS_SOFTOKN_MODULE;
const std::string kNssPassword = "Nss-db-pw1";
const Bytes kMessage{'p', 'r', 'o', 'x', 'y'};

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The user the helper runs as, and how to become it; nothing to become
// when the tests do not run as root.
struct RunAs {
    std::vector<std::string> wrapper;
    std::string owner;  // for chown -R; empty when not root
};

RunAs unprivileged_user() {
    if (::geteuid() != 0) return {};
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return {};
    return RunAs{{"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                  "--clear-groups"},
                 std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid)};
}

struct NssKey {
    Bytes certificate_der;
    std::string fingerprint;
};

// Why the proxy cannot be tested here; empty when it can.
std::string missing_parts() {
    for (const std::string &module : {kProxy, kNssSoftokn, test_support::SoftHsm::module_path()})
        if (!fs::exists(module)) return module + " is not installed";
    for (const char *program : {"certutil", "pk12util", "pkcs11-tool"})
        if (test_support::try_command(std::string("command -v ") + program).exit_status != 0)
            return std::string(program) + " is not installed";
    if (::geteuid() == 0 && (unprivileged_user().wrapper.empty() ||
                             test_support::try_command("command -v setpriv").exit_status != 0))
        return "running as root, and no unprivileged user to run p11-kit as (nobody, setpriv)";
    return {};
}

class ProxyWorld {
public:
    ProxyWorld() : run_as_(unprivileged_user()) {
        directory_ = test_support::make_temp_dir("p11bridge-proxy");
        // The helper runs from a copy of its own in our directory: the build
        // tree may be out of reach of the unprivileged user.
        helper_ = directory_ + "/p11bridge";
        fs::copy_file(P11BRIDGE_BINARY, helper_);
        fs::permissions(helper_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        softhsm_.init_token("Proxy SoftHSM", test_support::kPin);
        test_support::KeyOptions options;
        options.label = "proxied";
        softhsm_key_ = softhsm_.add_key("Proxy SoftHSM", test_support::KeyKind::EcP256, options, test_support::kPin);
        nss_key_ = make_nss_database();
        write_module_configuration();
        if (!run_as_.owner.empty()) {
            run_command("chown -R " + run_as_.owner + " " + shell_quoted(directory_) + " " + shell_quoted(softhsm_.directory()));
        }
    }
    ~ProxyWorld() {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        auto environment = softhsm_.environment();
        // p11-kit looks for user module files under XDG_CONFIG_HOME before
        // HOME/.config; a CI runner sets the former to its own user's.
        environment.emplace_back("HOME", directory_ + "/home");
        environment.emplace_back("XDG_CONFIG_HOME", directory_ + "/home/.config");
        return environment;
    }

    json run(const std::string &input) const {
        test_support::HelperOptions options;
        options.environment = environment();
        options.environment.push_back(test_support::module_leaks_not_reported());
        options.wrapper = run_as_.wrapper;
        options.binary = helper_;
        const test_support::HelperRun run = test_support::run_helper(input, options);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        return json::parse(test_support::response_line(run));
    }

    // pkcs11-tool on the proxy, as the helper's user, in the same environment.
    std::string proxy_tool(const std::string &arguments) const {
        std::string prefix;
        for (const std::string &word : run_as_.wrapper) prefix += shell_quoted(word) + " ";
        std::string variables;
        for (const auto &[name, value] : environment()) variables += name + "=" + shell_quoted(value) + " ";
        return run_command(prefix + "env " + variables + "pkcs11-tool --module " + shell_quoted(kProxy) + " " + arguments);
    }

    const test_support::ImportedKey &softhsm_key() const { return softhsm_key_; }
    const NssKey &nss_key() const { return nss_key_; }
    std::string softhsm_serial() const {
        for (const auto &slot : softhsm_.list_slots())
            if (slot.label == "Proxy SoftHSM") return slot.serial;
        return {};
    }

private:
    NssKey make_nss_database() {
        const std::string db = directory_ + "/nss";
        fs::create_directories(db);
        write_text(directory_ + "/nss-password", kNssPassword + "\n");
        run_command("certutil -N -d sql:" + shell_quoted(db) + " -f " + shell_quoted(directory_ + "/nss-password"));
        const std::string base = directory_ + "/nss-key";
        run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + shell_quoted(base + ".pem") + " -out " +
                    shell_quoted(base + ".crt") + " -subj /CN=nss-softokn -days 30");
        run_command("openssl pkcs12 -export -inkey " + shell_quoted(base + ".pem") + " -in " + shell_quoted(base + ".crt") +
                    " -out " + shell_quoted(base + ".p12") + " -passout pass:p12 -name nss-key");
        run_command("pk12util -i " + shell_quoted(base + ".p12") + " -d sql:" + shell_quoted(db) + " -k " +
                    shell_quoted(directory_ + "/nss-password") + " -W p12");
        run_command("openssl x509 -in " + shell_quoted(base + ".crt") + " -outform der -out " + shell_quoted(base + ".der"));
        const std::string der = file_text(base + ".der");
        NssKey key;
        key.certificate_der.assign(der.begin(), der.end());
        key.fingerprint = test_support::sha256_hex(key.certificate_der);
        return key;
    }

    void write_module_configuration() {
        const std::string modules = directory_ + "/home/.config/pkcs11/modules";
        fs::create_directories(modules);
        write_text(modules + "/softhsm2.module", "module: " + test_support::SoftHsm::module_path() + "\n");
        write_text(modules + "/nss-softokn.module",
                   "module: " + kNssSoftokn + "\nx-init-reserved: configdir='sql:" + directory_ +
                       "/nss' certPrefix='' keyPrefix='' secmod='secmod.db' flags=''\n");
        // The system's file keeps the trust module out of the proxy.
        write_text(modules + "/p11-kit-trust.module", "module: p11-kit-trust.so\ndisable-in: p11-kit\n");
        for (const char *name : {"opensc-pkcs11", "tpm2_pkcs11"})
            write_text(modules + "/" + name + ".module", "module: " + std::string(name) + ".so\ndisable-in: p11-kit-proxy\n");
    }

    RunAs run_as_;
    std::string directory_;
    std::string helper_;
    test_support::SoftHsm softhsm_;
    test_support::ImportedKey softhsm_key_;
    NssKey nss_key_;
};

class P11KitProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        missing = missing_parts();
        if (missing.empty()) world = std::make_unique<ProxyWorld>();
    }
    static void TearDownTestSuite() { world.reset(); }
    void SetUp() override {
        if (!missing.empty()) GTEST_SKIP() << "p11-kit-proxy not tested: " << missing;
        ASSERT_TRUE(world);
    }

    static json sign(const std::string &serial, const std::string &fingerprint, const std::string &mechanism,
                     const Bytes &data, const std::string &pin) {
        const json line{{"op", "sign"},   {"module", kProxy},      {"serial", serial},
                        {"label", ""},    {"cert", fingerprint},   {"mechanism", mechanism},
                        {"data", test_support::base64_text(data)}, {"pin", true}};
        return world->run(line.dump() + "\n" + pin + "\n");
    }

    static inline std::unique_ptr<ProxyWorld> world;
    static inline std::string missing;
};

// Every token of every module, in the proxy's order, as pkcs11-tool sees it
// through the same proxy.
TEST_F(P11KitProxy, ListsEveryTokenOfEveryModule) {
    const json tokens = world->run(R"({"op":"tokens","module":")" + kProxy + "\"}\n").at("tokens");
    std::vector<std::pair<std::string, std::string>> listed, expected;
    for (const json &token : tokens) listed.emplace_back(token.at("label"), token.at("serial"));
    for (const auto &slot : test_support::slots_in_listing(world->proxy_tool("-L")))
        if (slot.initialised && !slot.label.empty()) expected.emplace_back(slot.label, slot.serial);
    EXPECT_EQ(listed, expected);

    std::set<std::string> manufacturers;
    for (const json &token : tokens) manufacturers.insert(token.at("manufacturer"));
    EXPECT_EQ(manufacturers, (std::set<std::string>{"PKCS#11 Kit", "Mozilla Foundation", "SoftHSM project"}));

    const auto certificates_of = [&](const std::string &label) {
        std::vector<std::string> der;
        for (const json &token : tokens)
            if (token.at("label") == label)
                for (const json &certificate : token.at("certificates")) der.push_back(certificate.at("der"));
        return der;
    };
    EXPECT_EQ(certificates_of("Proxy SoftHSM"),
              std::vector<std::string>{test_support::base64_text(world->softhsm_key().certificate_der)});
    EXPECT_EQ(certificates_of("NSS Certificate DB"),
              std::vector<std::string>{test_support::base64_text(world->nss_key().certificate_der)});
    EXPECT_FALSE(certificates_of("System Trust").empty());
}

TEST_F(P11KitProxy, SignsOnSoftHsmThroughTheProxy) {
    const Bytes hash = test_support::sha256_of(kMessage);
    const json response = sign(world->softhsm_serial(), world->softhsm_key().fingerprint, "ecdsa", hash,
                               test_support::kPin);
    ASSERT_TRUE(response.contains("signature")) << response.dump();
    EXPECT_TRUE(test_support::verify_ecdsa_raw(world->softhsm_key().certificate_der, hash,
                                               test_support::bytes_of_base64(response.at("signature"))));
}

// NSS softokn's two tokens share the serial 0000000000000000; the first, the
// crypto services, holds no certificate, so the key database token is used.
TEST_F(P11KitProxy, SignsOnNssSoftoknThroughTheProxy) {
    const Bytes input = test_support::sha256_digest_info(kMessage);
    const json response = sign("0000000000000000", world->nss_key().fingerprint, "rsa", input, kNssPassword);
    ASSERT_TRUE(response.contains("signature")) << response.dump();
    EXPECT_TRUE(test_support::verify_rsa_pkcs1(world->nss_key().certificate_der, input,
                                               test_support::bytes_of_base64(response.at("signature"))));
}

}  // namespace
