#pragma once
// An open PKCS#11 session, closed exactly once when its owner goes away.

#include "pkcs11/functions.hpp"
#include "pkcs11/outcome.hpp"

namespace tokens {

class SessionGuard {
public:
    // C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL): read-only, no
    // application pointer, no notify callback.
    static p11::Outcome<SessionGuard> open(const p11::FunctionList &functions, CK_SLOT_ID slot);

    SessionGuard(SessionGuard &&other) noexcept : functions_(other.functions_), handle_(other.handle_) {
        other.functions_ = nullptr;
    }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;
    SessionGuard &operator=(SessionGuard &&) = delete;
    ~SessionGuard() {
        // Closing is the last thing done with the session; if it fails there
        // is nothing left to do about it.
        if (functions_ != nullptr) (void)functions_->close_session(handle_);
    }

    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    SessionGuard(const p11::FunctionList &functions, CK_SESSION_HANDLE handle)
        : functions_(&functions), handle_(handle) {}

    const p11::FunctionList *functions_;
    CK_SESSION_HANDLE handle_;
};

inline p11::Outcome<SessionGuard> SessionGuard::open(const p11::FunctionList &functions, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE handle = 0;
    const p11::Call call = functions.open_session(slot, CKF_SERIAL_SESSION, &handle);
    if (!call.ok()) return call.error();
    return SessionGuard(functions, handle);
}

}  // namespace tokens
