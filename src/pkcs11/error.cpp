#include "pkcs11/error.hpp"

namespace p11 {

std::string_view function_name(Function function) {
    switch (function) {
        case Function::GetInterface: return "GetInterface";
        case Function::GetFunctionList: return "GetFunctionList";
        case Function::Initialize: return "Initialize";
        case Function::GetSlotList: return "GetSlotList";
        case Function::GetTokenInfo: return "GetTokenInfo";
        case Function::OpenSession: return "OpenSession";
        case Function::CloseSession: return "CloseSession";
        case Function::Login: return "Login";
        case Function::Logout: return "Logout";
        case Function::FindObjectsInit: return "FindObjectsInit";
        case Function::FindObjects: return "FindObjects";
        case Function::FindObjectsFinal: return "FindObjectsFinal";
        case Function::GetAttributeValue: return "GetAttributeValue";
        case Function::SignInit: return "SignInit";
        case Function::Sign: return "Sign";
    }
    return "Unknown";
}

}  // namespace p11
