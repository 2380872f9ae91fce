#include "protocol/dispatcher.hpp"

#include <string>
#include <utility>
#include <variant>

#include "platform/process_hygiene.hpp"
#include "protocol/containment.hpp"
#include "protocol/line_channel.hpp"
#include "protocol/request.hpp"
#include "protocol/response.hpp"
#include "protocol/version.hpp"
#include "tokens/inventory.hpp"
#include "tokens/signing.hpp"

namespace protocol {
namespace {

Response carry_out(const TokensRequest &request, InputReader &) {
    auto listed = tokens::list_tokens(request.module);
    if (!listed.ok()) return std::move(listed.error());
    return TokenList{std::move(listed.value())};
}

Response carry_out(const SignRequest &request, InputReader &input) {
    // The PIN line comes from the same reader: it may already sit in its
    // buffer behind the request line.
    const tokens::PinLineReader read_pin_line = [&input] {
        auto line = input.read_line(kPinLineLimit);
        platform::park_standard_input();
        return line;
    };
    auto signed_data = tokens::sign_flow(request, read_pin_line);
    if (!signed_data.ok()) return std::move(signed_data.error());
    return Signature{std::move(signed_data.value())};
}

Response carry_out(const VersionRequest &, InputReader &) { return HelperVersion{std::string(kHelperVersion)}; }

bool pin_line_follows(const Request &request) {
    const auto *sign = std::get_if<SignRequest>(&request);
    return sign != nullptr && sign->pin;
}

// Everything up to the response. The reader, the request line and the
// request all end here, wiped where they held a line, before anything is
// written; whatever input is left stays unread.
Response answer_request() {
    InputReader input(0);
    std::optional<Request> request;
    {
        auto line = input.read_line(kRequestLineLimit);
        if (!line) return tokens::bad_request("no request");
        request = parse_request(line->view());
    }
    if (!request) return tokens::bad_request("unreadable request");
    if (!pin_line_follows(*request)) platform::park_standard_input();
    return std::visit([&input](const auto &kind) { return carry_out(kind, input); }, *request);
}

ExitStatus write_response(std::string text) noexcept {
    return deliver_response(std::move(text)) == WriteOutcome::written ? ExitStatus::response_written
                                                                : ExitStatus::write_failed;
}

}  // namespace

ExitStatus run() {
    std::string text = encode_response(answer_request());
    return write_response(std::move(text));
}

ExitStatus report_unexpected_failure() noexcept {
    std::string text;
    try {
        text = encode_response(tokens::Failure{tokens::FailureCode::other, false, "internal error"});
    } catch (...) {
        return ExitStatus::write_failed;
    }
    return write_response(std::move(text));
}

}  // namespace protocol
