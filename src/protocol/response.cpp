#include "protocol/response.hpp"

#include <cstddef>

namespace protocol {
namespace {

// The escape for a byte, or an empty view when the byte is written as it is.
// Other control bytes are written as \u00xx by the caller.
std::string_view short_escape(unsigned char byte) noexcept {
    switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return {};
    }
}

bool needs_escape(unsigned char byte) noexcept { return byte < 0x20 || byte == '"' || byte == '\\'; }

void append_escape(std::string &out, unsigned char byte) {
    if (const auto escape = short_escape(byte); !escape.empty()) {
        out += escape;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

void append_string(std::string &out, std::string_view text) {
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!needs_escape(byte)) continue;
        out.append(text, run_start, i - run_start);
        append_escape(out, byte);
        run_start = i + 1;
    }
    out.append(text, run_start, text.size() - run_start);
    out += '"';
}

void append_flag(std::string &out, bool flag) { out += flag ? "true" : "false"; }

void append_certificate(std::string &out, const tokens::CertificateEntry &certificate) {
    out += "{\"der\":";
    append_string(out, certificate.der);
    out += ",\"has_key\":";
    append_flag(out, certificate.has_key);
    out += '}';
}

void append_token(std::string &out, const tokens::TokenEntry &token) {
    out += "{\"label\":";
    append_string(out, token.label);
    out += ",\"serial\":";
    append_string(out, token.serial);
    out += ",\"manufacturer\":";
    append_string(out, token.manufacturer);
    out += ",\"model\":";
    append_string(out, token.model);
    out += ",\"pin_pad\":";
    append_flag(out, token.pin_pad);
    out += ",\"keys_visible\":";
    append_flag(out, token.keys_visible);
    out += ",\"certificates\":[";
    for (std::size_t i = 0; i < token.certificates.size(); ++i) {
        if (i != 0) out += ',';
        append_certificate(out, token.certificates[i]);
    }
    out += "]}";
}

void append_response(std::string &out, const TokenList &list) {
    out += "{\"tokens\":[";
    for (std::size_t i = 0; i < list.tokens.size(); ++i) {
        if (i != 0) out += ',';
        append_token(out, list.tokens[i]);
    }
    out += "]}";
}

void append_response(std::string &out, const Signature &signature) {
    out += "{\"signature\":";
    append_string(out, signature.base64);
    out += '}';
}

void append_response(std::string &out, const tokens::Failure &failure) {
    out += "{\"failed\":{\"code\":";
    append_string(out, failure_code_name(failure.code));
    out += ",\"last_try\":";
    append_flag(out, failure.last_try);
    out += ",\"text\":";
    append_string(out, failure.text);
    out += "}}";
}

}  // namespace

std::string_view failure_code_name(tokens::FailureCode code) noexcept {
    using enum tokens::FailureCode;
    switch (code) {
    case wrong_pin: return "wrong_pin";
    case pin_locked: return "pin_locked";
    case pin_expired: return "pin_expired";
    case cancelled: return "cancelled";
    case gone: return "gone";
    case not_logged_in: return "not_logged_in";
    case device_error: return "device_error";
    case key_cannot_sign: return "key_cannot_sign";
    case module: return "module";
    case bad_request: return "bad_request";
    case other: return "other";
    }
    return "other";  // not reached for a valid code
}

std::string encode_response(const Response &response) {
    std::string out;
    std::visit([&out](const auto &kind) { append_response(out, kind); }, response);
    return out;
}

}  // namespace protocol
