/*
 * Derives two things from one list of tokens: the scenario text that sets the fake module up, and
 * the JSON the helper must answer for it. The constructor numbers the objects first, because
 * token_list looks lost keys up by handle. Both outputs walk the same vector in order, so the
 * expected list follows the order of the scenario.
 */
#include "token_model.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/fake_module.hpp"
#include "support/digests.hpp"

namespace robustness {
namespace {

// A class other than the first two is written as private-key, so a new class needs its own case
// here.
const char *class_word(unsigned long object_class) {
    switch (object_class) {
        case kCertificateClass: return "certificate";
        case kPublicKeyClass: return "public-key";
        default: return "private-key";
    }
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

ModelWorld::ModelWorld(std::vector<ModelToken> tokens) : tokens_(std::move(tokens)) {
    // The fake module numbers objects from 1 in file order, across slots.
    unsigned long handle = 0;
    // Two tokens with two objects each get 1, 2 and 3, 4. Hidden objects are numbered too, and a
    // handle set by the caller is overwritten.
    for (ModelToken &token : tokens_)
        for (ModelObject &object : token.objects) object.handle = ++handle;
}

// The reference points into this world and ends with it. An unknown slot is a mistake in the test,
// so it throws.
const ModelToken &ModelWorld::token_in(unsigned long slot) const {
    for (const ModelToken &token : tokens_)
        if (token.slot == slot) return token;
    throw std::logic_error("no token in slot " + std::to_string(slot));
}

std::string ModelWorld::scenario_text() const {
    std::ostringstream text;
    for (const ModelToken &token : tokens_) {
        // std::hex stays in force on the stream, so std::dec must follow the flags, or a later
        // slot 16 would be written as 10. The default flags come out as 0x40c.
        text << "slot " << token.slot << "\n"
             << "label " << quoted(token.label) << "\n"
             << "serial " << quoted(token.serial) << "\n"
             << "manufacturer " << quoted(token.manufacturer) << "\n"
             << "model " << quoted(token.model) << "\n"
             << "flags 0x" << std::hex << token.flags << std::dec << "\n"
             << "pin " << quoted(token.pin) << "\n";
        for (const ModelObject &object : token.objects) {
            text << "object " << class_word(object.object_class);
            text << " id=" << (object.id_hex.empty() ? "absent" : "hex:" + object.id_hex);
            if (!object.value_file.empty()) text << " value=file:" << object.value_file;
            if (object.hidden) text << " hidden";
            if (object.always_authenticate) text << " always-authenticate=true";
            if (object.object_class == kPrivateKeyClass) text << " signature=length:256";
            text << "\n";
        }
    }
    return text.str();
}

ordered_json ModelWorld::token_list(const ReadingLoss &loss) const {
    ordered_json list = ordered_json::array();
    for (const ModelToken &token : tokens_) {
        if (loss.skipped_slots.count(token.slot)) continue;
        // Without login only the keys that are not hidden are seen.
        std::vector<std::string> key_ids;
        // The ids are gathered before any certificate is looked at, so has_key does not depend on
        // whether key or certificate comes first. Public keys count as well as private ones.
        for (const ModelObject &object : token.objects) {
            if (object.object_class == kCertificateClass || object.hidden || object.id_hex.empty()) continue;
            if (loss.lost_classes.count({token.slot, object.object_class}) || loss.lost_keys.count(object.handle))
                continue;
            key_ids.push_back(object.id_hex);
        }
        ordered_json certificates = ordered_json::array();
        for (const ModelObject &object : token.objects) {
            if (object.object_class != kCertificateClass) continue;
            const std::string der = test_support::fixture_file(object.value_file);
            // A certificate without an id never matches, and a hidden or lost key leaves has_key
            // false although the token holds it.
            const bool has_key = !object.id_hex.empty() &&
                                 std::find(key_ids.begin(), key_ids.end(), object.id_hex) != key_ids.end();
            certificates.push_back(ordered_json{
                {"der", test_support::base64_text(test_support::Bytes(der.begin(), der.end()))},
                {"has_key", has_key}});
        }
        list.push_back(ordered_json{{"label", token.label},
                                    {"serial", token.serial},
                                    {"manufacturer", token.manufacturer},
                                    {"model", token.model},
                                    {"pin_pad", (token.flags & kProtectedPathFlag) != 0},
                                    {"keys_visible", !key_ids.empty()},
                                    {"certificates", certificates}});
    }
    return ordered_json{{"tokens", list}};
}

}  // namespace robustness
