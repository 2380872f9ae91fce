#include "pkcs11/running_call.hpp"

#include <atomic>

namespace p11 {
namespace {

std::atomic<const char *> current{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free, "a signal handler reads the mark");

}  // namespace

const char *running_call() noexcept { return current.load(std::memory_order_relaxed); }

const char *entry_name(Function function) noexcept {
    switch (function) {
        case Function::GetInterface: return "C_GetInterface";
        case Function::GetFunctionList: return "C_GetFunctionList";
        case Function::Initialize: return "C_Initialize";
        case Function::GetSlotList: return "C_GetSlotList";
        case Function::GetTokenInfo: return "C_GetTokenInfo";
        case Function::OpenSession: return "C_OpenSession";
        case Function::CloseSession: return "C_CloseSession";
        case Function::Login: return "C_Login";
        case Function::Logout: return "C_Logout";
        case Function::FindObjectsInit: return "C_FindObjectsInit";
        case Function::FindObjects: return "C_FindObjects";
        case Function::FindObjectsFinal: return "C_FindObjectsFinal";
        case Function::GetAttributeValue: return "C_GetAttributeValue";
        case Function::SignInit: return "C_SignInit";
        case Function::Sign: return "C_Sign";
    }
    return "an unknown function";
}

RunningCall::RunningCall(Function function) noexcept : RunningCall(entry_name(function)) {}

RunningCall::RunningCall(const char *name) noexcept
    : previous_(current.exchange(name, std::memory_order_relaxed)) {}

RunningCall::~RunningCall() { current.store(previous_, std::memory_order_relaxed); }

}  // namespace p11
