#pragma once
// Carrying out a sign request: data, PIN, module, location, login, signature.

#include <functional>
#include <optional>
#include <string>

#include "pkcs11/outcome.hpp"
#include "tokens/bytes.hpp"
#include "tokens/login_pin.hpp"
#include "tokens/mechanism.hpp"
#include "tokens/module_session.hpp"
#include "tokens/result.hpp"
#include "common/secret_buffer.hpp"
#include "tokens/sign_request.hpp"

namespace tokens {

// Reads the PIN line from the host; nullopt when there is none. The sign flow
// calls it at most once, and only when `pin` is set.
using PinLineReader = std::function<std::optional<common::SecretBuffer>()>;

// The signature, in Base64, or the failure.
Result<std::string> sign_flow(const SignRequest &request, const PinLineReader &read_pin_line);

// Signs `data` with `key` in the logged-in `session`, with a login for the
// operation itself when the key asks for one (CKA_ALWAYS_AUTHENTICATE).
p11::Outcome<Bytes> sign_with_key(CK_SESSION_HANDLE session, const ModuleSession &module, CK_OBJECT_HANDLE key,
                                  Mechanism mechanism, const Bytes &data, LoginPin &pin);

}  // namespace tokens
