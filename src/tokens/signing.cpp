#include "tokens/signing.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "tokens/classify.hpp"
#include "tokens/key_selection.hpp"
#include "tokens/location.hpp"
#include "tokens/module_buffer.hpp"
#include "tokens/module_registry.hpp"
#include "tokens/session_guard.hpp"
#include "tokens/token_lock_table.hpp"

namespace tokens {
namespace {

// Whether the key wants a login for each operation. Only a one-byte true
// value counts; whatever else the module answers, or a failed query, means no.
bool needs_login_per_operation(const p11::FunctionList &functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &value, sizeof value};
    const p11::Call call = functions.get_attribute_value(session, key, &attribute, 1);
    return call.ok() && attribute.ulValueLen == 1 && value != CK_FALSE;
}

// C_Sign for the length, then for the signature; the signature is as long as
// the second call says, but never longer than the buffer.
p11::Outcome<Bytes> sign_twice(const p11::FunctionList &functions, CK_SESSION_HANDLE session, const Bytes &data) {
    // Zero bytes of data are still passed as a pointer: the module decides
    // what signing nothing means.
    CK_BYTE no_data = 0;
    CK_BYTE *data_pointer = data.empty() ? &no_data : const_cast<CK_BYTE *>(data.data());
    // The data came in the request line, 64 KiB at most: its length fits
    // any CK_ULONG.
    const auto data_length = static_cast<CK_ULONG>(data.size());
    CK_ULONG length = 0;
    p11::Call call = functions.sign(session, data_pointer, data_length, nullptr, &length);
    if (!call.ok()) return call.error();
    auto buffer = ModuleBuffer<CK_BYTE>::allocate(length);
    if (!buffer) return p11::ReturnValue{p11::Function::Sign, CKR_HOST_MEMORY};
    CK_ULONG written = length;
    call = functions.sign(session, data_pointer, data_length, buffer->data(), &written);
    if (!call.ok()) return call.error();
    return Bytes(buffer->data(), buffer->data() + std::min(written, length));
}

// Logs the user out when the signing session closes down; it is declared
// after the session, so it runs before the session is closed (and before the
// PIN, which the flow holds, is wiped).
class LogoutOnExit {
public:
    LogoutOnExit(const p11::FunctionList &functions, CK_SESSION_HANDLE session)
        : functions_(functions), session_(session) {}
    LogoutOnExit(const LogoutOnExit &) = delete;
    LogoutOnExit &operator=(const LogoutOnExit &) = delete;
    // Nothing depends on the logout succeeding; the session closes next.
    ~LogoutOnExit() { (void)functions_.logout(session_); }

private:
    const p11::FunctionList &functions_;
    CK_SESSION_HANDLE session_;
};

// Open, log in, find the key, sign, and close down again, all within the
// token lock the caller holds.
Result<Bytes> sign_in_session(const ModuleSession &module, const CertificateLocation &location, Mechanism mechanism,
                              const Bytes &data, LoginPin &pin) {
    const p11::FunctionList &functions = module.functions;
    auto opened = SessionGuard::open(functions, location.slot);
    if (!opened.ok()) return classify_failure(opened.error(), false);
    const CK_SESSION_HANDLE session = opened.value().handle();

    // The login state can outlive any one process: many modules keep it on
    // the card or in a service that every process shares, so another
    // program's login may still be in force. Starting from a logged-out
    // state makes the login below the one that counts, with this PIN.
    // Failing here (nobody logged in) is the usual case.
    (void)functions.logout(session);
    const p11::Call login = functions.login(session, CKU_USER, pin.data(), pin.size());
    if (!login.ok()) {
        // A half-done login must not linger; the token's flags are read
        // after it, so the final-try flag reflects this attempt.
        (void)functions.logout(session);
        return classify_on_token(login.error(), functions, location.slot);
    }
    const LogoutOnExit logout(functions, session);

    auto key = find_private_key(session, module, location);
    if (!key.ok()) return key.error();
    auto signature = sign_with_key(session, module, key.value(), mechanism, data, pin);
    if (!signature.ok()) return classify_on_token(signature.error(), functions, location.slot);
    return std::move(signature.value());
}

}  // namespace

p11::Outcome<Bytes> sign_with_key(CK_SESSION_HANDLE session, const ModuleSession &module, CK_OBJECT_HANDLE key,
                                  Mechanism mechanism, const Bytes &data, LoginPin &pin) {
    const p11::FunctionList &functions = module.functions;
    SignMechanism mech(mechanism, data.size());
    const bool per_operation_login = needs_login_per_operation(functions, session, key);

    const p11::Call init = functions.sign_init(session, mech.get(), key);
    if (!init.ok()) return init.error();
    if (!per_operation_login) return sign_twice(functions, session, data);

    // The signature goes through the same function list as the login: a
    // module need not export C_GetFunctionList (a 3.x module may offer only
    // C_GetInterface), and loading the library again gains nothing.
    const p11::Call login = functions.login(session, CKU_CONTEXT_SPECIFIC, pin.data(), pin.size());
    if (!login.ok()) return login.error();
    return sign_twice(functions, session, data);
}

Result<std::string> sign_flow(const SignRequest &request, const PinLineReader &read_pin_line) {
    const std::optional<Bytes> data = common::base64_decode(request.data);
    if (!data) return bad_request("unreadable data");
    // A length the mechanism cannot sign is refused before the module is opened.
    const MechanismRow &mechanism = mechanism_row(request.mechanism);
    if (!mechanism.data_fits(data->size())) return bad_request(std::string(mechanism.refusal));

    // The PIN line's buffer itself, wiped over its whole capacity when the
    // flow returns, on every path.
    LoginPin pin = LoginPin::absent();
    if (request.pin) {
        std::optional<common::SecretBuffer> pin_line = read_pin_line();
        if (!pin_line) return bad_request("no PIN line");
        pin = LoginPin::taking(std::move(*pin_line));
    }

    auto module = open_module(request.module);
    if (!module.ok()) return module.error();
    auto location = locate_certificate(*module.value(), CertificateQuery{request.serial, request.label, request.cert});
    if (!location.ok()) return location.error();

    Result<Bytes> signature = [&]() {
        const TokenLockTable::Hold hold =
            TokenLockTable::instance().acquire(module.value()->path, location.value().slot);
        return sign_in_session(*module.value(), location.value(), request.mechanism, *data, pin);
    }();
    if (!signature.ok()) return signature.error();
    return common::base64_encode(signature.value());
}

}  // namespace tokens
