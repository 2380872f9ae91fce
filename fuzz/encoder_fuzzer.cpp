// encode_response on responses with arbitrary texts in every field: the
// output parses as JSON (an independent parser), has the fixed key order and
// gives back exactly the texts and flags that went in; and since a compact
// JSON writer that escapes only what must be escaped is unique, it matches
// that parser's own compact writing byte for byte.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/response.hpp"
#include "text_model.hpp"

namespace {

using ordered_json = nlohmann::ordered_json;

void require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "encoder: %s\n", what);
    std::abort();
}

// Indexed by the numeric value of FailureCode, so the order must follow that enum. The eleven
// names match the range 0 to 10 drawn in response_from; a new code needs both changed.
constexpr const char *kCodeNames[] = {"wrong_pin",     "pin_locked",   "pin_expired",     "cancelled",
                                      "gone",          "not_logged_in", "device_error",   "key_cannot_sign",
                                      "module",        "bad_request",  "other"};

// Fuzzer bytes go through as_text first because dump(), used for the final comparison, throws on
// strings that are not UTF-8. Once the input runs out, the string consumed is empty.
std::string text(FuzzedDataProvider &input) { return fuzz_model::as_text(input.ConsumeRandomLengthString()); }

tokens::TokenEntry token(FuzzedDataProvider &input) {
    tokens::TokenEntry entry;
    entry.label = text(input);
    entry.serial = text(input);
    entry.manufacturer = text(input);
    entry.model = text(input);
    entry.pin_pad = input.ConsumeBool();
    entry.keys_visible = input.ConsumeBool();
    const int certificates = input.ConsumeIntegralInRange(0, 3);
    // Braces evaluate left to right, so the text is consumed before the flag and the same input
    // always builds the same entry.
    for (int i = 0; i < certificates; ++i) entry.certificates.push_back({text(input), input.ConsumeBool()});
    return entry;
}

// What the response must read as, built key by key in the fixed order.
ordered_json expected_json(const protocol::Response &response) {
    if (const auto *list = std::get_if<protocol::TokenList>(&response)) {
        // array() matters for an empty list: a default-constructed value would stay null and be
        // written as null instead of [].
        ordered_json tokens = ordered_json::array();
        for (const tokens::TokenEntry &entry : list->tokens) {
            ordered_json certificates = ordered_json::array();
            for (const tokens::CertificateEntry &c : entry.certificates)
                certificates.push_back(ordered_json{{"der", c.der}, {"has_key", c.has_key}});
            // A braced list whose items are all pairs starting with a string becomes an object,
            // and ordered_json keeps the pairs in the order written here.
            tokens.push_back(ordered_json{{"label", entry.label},
                                          {"serial", entry.serial},
                                          {"manufacturer", entry.manufacturer},
                                          {"model", entry.model},
                                          {"pin_pad", entry.pin_pad},
                                          {"keys_visible", entry.keys_visible},
                                          {"certificates", certificates}});
        }
        return ordered_json{{"tokens", tokens}};
    }
    if (const auto *signature = std::get_if<protocol::Signature>(&response))
        return ordered_json{{"signature", signature->base64}};
    if (const auto *version = std::get_if<protocol::HelperVersion>(&response))
        return ordered_json{{"version", version->version}};
    // std::get throws if the response holds some other alternative, so a new response kind needs
    // its own branch above.
    const auto &failure = std::get<tokens::Failure>(response);
    return ordered_json{{"failed",
                         {{"code", kCodeNames[static_cast<int>(failure.code)]},
                          {"last_try", failure.last_try},
                          {"text", failure.text}}}};
}

// The kind is drawn first, then its fields. Exhausted input yields the lowest value of a range, so
// an empty input gives an empty token list.
protocol::Response response_from(FuzzedDataProvider &input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            protocol::TokenList list;
            const int count = input.ConsumeIntegralInRange(0, 3);
            for (int i = 0; i < count; ++i) list.tokens.push_back(token(input));
            return list;
        }
        case 1:
            return protocol::Signature{text(input)};
        case 2:
            return protocol::HelperVersion{text(input)};
        default: {
            // The upper bound keeps the cast value inside kCodeNames.
            const auto code = static_cast<tokens::FailureCode>(input.ConsumeIntegralInRange(0, 10));
            const bool last_try = input.ConsumeBool();
            return tokens::Failure{code, last_try, text(input)};
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const protocol::Response response = response_from(input);
    const std::string encoded = protocol::encode_response(response);

    // Checked on the raw output because JSON allows a line feed as whitespace between tokens,
    // which the parser would accept without notice.
    require(encoded.find('\n') == std::string::npos, "a raw line feed in the output");
    // The false turns exceptions off: output that does not parse gives a discarded value, which
    // the next check reports with its own message.
    const ordered_json parsed = ordered_json::parse(encoded, nullptr, false);
    require(!parsed.is_discarded(), "output is not JSON");
    const ordered_json expected = expected_json(response);
    require(parsed == expected, "output reads back as other texts, flags or keys");
    // ordered_json compares objects in key order, so the order is checked too.
    require(encoded == expected.dump(), "output differs from the compact minimal-escape form");
    return 0;
}
