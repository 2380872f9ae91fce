// p11-kit's trust module behind the helper: the system's trust anchors as
// read-only tokens that hold certificates and no keys. What the helper lists
// is compared with what GnuTLS p11tool reports on the same module.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/signature_check.hpp"
#include "support/softhsm.hpp"

namespace {

using test_support::bytes_of_base64;
using test_support::Bytes;
using test_support::HelperRun;
using test_support::public_key_info_of;
using test_support::response_line;
using test_support::run_command;
using test_support::run_helper;
using nlohmann::json;

const std::string kModule = P11KIT_TRUST_MODULE;

// A shell word for any text, quotes inside it included.
std::string shell_quoted(const std::string &text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string p11tool(const std::string &arguments) {
    return run_command("p11tool --batch --provider " + shell_quoted(kModule) + " " + arguments);
}

std::string percent_decoded(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The value of one attribute of a PKCS#11 URI's path ("token", "serial").
std::string uri_attribute(const std::string &uri, const std::string &name) {
    std::istringstream path(uri.substr(uri.find(':') + 1));
    std::string attribute;
    while (std::getline(path, attribute, ';'))
        if (attribute.rfind(name + "=", 0) == 0) return percent_decoded(attribute.substr(name.size() + 1));
    return {};
}

// The URIs in p11tool output: --list-token-urls prints one a line,
// --list-all-certs one "URL: " line for each object.
std::vector<std::string> uris_in(const std::string &output) {
    std::vector<std::string> uris;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.rfind("URL: ", 0) == 0) line.erase(0, 5);
        if (line.rfind("pkcs11:", 0) == 0) uris.push_back(line);
    }
    return uris;
}

Bytes exported_der(const std::string &uri) {
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("p11bridge-trust-" + std::to_string(::getpid()) + ".der"))
                                 .string();
    p11tool("--export " + shell_quoted(uri) + " --outder --outfile " + shell_quoted(file));
    std::ifstream in(file, std::ios::binary);
    Bytes der{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(file);
    return der;
}

using TokenKey = std::pair<std::string, std::string>;  // label, serial

// A short name for a certificate's public key, for readable failures.
std::string key_name(const Bytes &certificate_der) {
    return test_support::sha256_hex(public_key_info_of(certificate_der)).substr(0, 16);
}

// The token's certificates as p11tool sees them, checked against the
// helper's `listed` DER values. p11tool names an object by a URI built from
// the token, CKA_ID, label and type, and --export gives the first object a URI
// matches. Certificates that share all of those (a CA's root re-issued with
// the same key and name) share one URI, so only the first of them can be
// exported; the others are accounted for by their key, which is what p11-kit
// derives CKA_ID from.
void expect_same_certificates(const std::string &token_uri, std::multiset<Bytes> listed) {
    const std::vector<std::string> uris = uris_in(p11tool("--list-all-certs " + shell_quoted(token_uri)));
    EXPECT_EQ(listed.size(), uris.size());
    std::map<std::string, int> uri_count;
    for (const auto &uri : uris) ++uri_count[uri];

    std::map<std::string, int> shared_uri_keys;  // public key -> certificates behind shared URIs
    for (const auto &[uri, count] : uri_count) {
        const Bytes der = exported_der(uri);
        ASSERT_FALSE(der.empty()) << uri;
        const auto found = listed.find(der);
        EXPECT_TRUE(found != listed.end()) << "not listed by the helper: " << uri;
        if (count == 1 && found != listed.end()) listed.erase(found);
        if (count > 1) shared_uri_keys[key_name(der)] += count;
    }
    std::map<std::string, int> left_keys;
    for (const Bytes &der : listed) ++left_keys[key_name(der)];
    EXPECT_EQ(left_keys, shared_uri_keys) << listed.size() << " certificates left after the unique URIs";
}

TEST(P11KitTrust, ListsEveryCertificateTheModuleHoldsAndNoKeys) {
    const HelperRun run = run_helper(R"({"op":"tokens","module":")" + kModule + "\"}\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    const json tokens = json::parse(response_line(run)).at("tokens");

    std::map<TokenKey, std::multiset<Bytes>> listed;
    std::size_t certificate_count = 0;
    for (const json &token : tokens) {
        SCOPED_TRACE(token.at("label").get<std::string>());
        // A trust store holds certificates only: no key identifiers anywhere.
        EXPECT_EQ(token.at("keys_visible"), false);
        auto &der = listed[{token.at("label"), token.at("serial")}];
        for (const json &certificate : token.at("certificates")) {
            EXPECT_EQ(certificate.at("has_key"), false);
            der.insert(bytes_of_base64(certificate.at("der")));
            ++certificate_count;
        }
    }
    // Without anchors there is nothing to compare; the module reads the
    // system's CA bundle (package ca-certificates on Debian).
    EXPECT_GT(certificate_count, 0u) << "the trust module holds no certificate on this machine";

    const std::vector<std::string> token_uris = uris_in(p11tool("--list-token-urls"));
    EXPECT_EQ(tokens.size(), token_uris.size());
    for (const auto &uri : token_uris) {
        const TokenKey key{uri_attribute(uri, "token"), uri_attribute(uri, "serial")};
        SCOPED_TRACE(key.first + " / " + key.second);
        const auto found = listed.find(key);
        ASSERT_TRUE(found != listed.end()) << "token not listed by the helper: " << uri;
        expect_same_certificates(uri, found->second);
    }
}

}  // namespace
