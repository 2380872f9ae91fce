/*
 * Turns a Function into text, for messages and for code that must not allocate. The switch is the
 * one table of names; the short form is cut from its result, so a new enumerator needs its name
 * added in just one place.
 */
#include "pkcs11/error.hpp"

namespace p11 {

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
    // Reached only for a value that is no enumerator, such as a bad cast.
    return "an unknown function";
}

std::string_view function_name(Function function) {
    const std::string_view entry = entry_name(function);
    // "C_Sign" gives "Sign", a view into the same static string; the fallback text lacks the
    // prefix and gives "Unknown".
    return entry.starts_with("C_") ? entry.substr(2) : "Unknown";
}

}  // namespace p11
