#pragma once
// A small world of tokens written once as data: it gives the fake module's
// scenario text and, independently of the helper, the token list the helper
// must report for it, also when some of it cannot be read.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pins.hpp"

namespace robustness {

using ordered_json = nlohmann::ordered_json;

inline constexpr unsigned long kCertificateClass = 1;  // CKO_CERTIFICATE
inline constexpr unsigned long kPublicKeyClass = 2;    // CKO_PUBLIC_KEY
inline constexpr unsigned long kPrivateKeyClass = 3;   // CKO_PRIVATE_KEY
inline constexpr unsigned long kFinalTryFlag = 0x20000;          // CKF_USER_PIN_FINAL_TRY
inline constexpr unsigned long kProtectedPathFlag = 0x100;       // CKF_PROTECTED_AUTHENTICATION_PATH
inline constexpr unsigned long kDefaultTokenFlags = 0x4 | 0x400 | 0x8;  // initialised, PIN initialised, login required

struct ModelObject {
    unsigned long object_class = kCertificateClass;
    std::string id_hex;        // CKA_ID; empty: none
    std::string value_file;    // certificates: the DER fixture
    bool hidden = false;       // seen only after login
    bool always_authenticate = false;
    unsigned long handle = 0;  // given by ModelWorld in file order
};

struct ModelToken {
    unsigned long slot = 0;
    std::string label, serial, manufacturer = "p11bridge", model = "fake";
    unsigned long flags = kDefaultTokenFlags;
    std::string pin = test_support::kFakeModuleDefaultPin;
    std::vector<ModelObject> objects;
};

// What a fault took away from the reading of the tokens.
struct ReadingLoss {
    std::set<unsigned long> skipped_slots;                           // token left out
    std::set<std::pair<unsigned long, unsigned long>> lost_classes;  // (slot, key class) contributes no ids
    std::set<unsigned long> lost_keys;                               // key handle contributes no id
};

class ModelWorld {
public:
    explicit ModelWorld(std::vector<ModelToken> tokens);

    const std::vector<ModelToken> &tokens() const { return tokens_; }
    const ModelToken &token_in(unsigned long slot) const;
    // The scenario text, without base-dir (FakeScenario adds it).
    std::string scenario_text() const;
    // The token list response, as the helper must write it.
    ordered_json token_list(const ReadingLoss &loss = {}) const;

private:
    std::vector<ModelToken> tokens_;
};

}  // namespace robustness
