#pragma once
// An error of loading a PKCS#11 module or of calling into it.

#include <string>
#include <string_view>
#include <variant>

#include "pkcs11/types.h"

namespace p11 {

// The module functions this project calls, named as the standard names them
// without the "C_" prefix.
enum class Function {
    GetInterface,
    GetFunctionList,
    Initialize,
    GetSlotList,
    GetTokenInfo,
    OpenSession,
    CloseSession,
    Login,
    Logout,
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    GetAttributeValue,
    SignInit,
    Sign,
};

// "C_GetSlotList" for Function::GetSlotList, and so on: a static string,
// so that a signal handler may use it.
const char *entry_name(Function function) noexcept;

// "GetSlotList" for Function::GetSlotList: the entry name without "C_".
std::string_view function_name(Function function);

// The library could not be loaded; carries the loader's message.
struct LoadFailed {
    std::string message;
};

// The path names something that exists but is no regular file (a
// directory, a FIFO, a device): it is not handed to the loader, whose
// open() could wait for ever on it.
struct NotRegularFile {};

// A function returned a value its caller does not accept as success.
struct ReturnValue {
    Function function;
    CK_RV value;
};

// The function-list entry a call needs is NULL.
struct NullFunction {};

// The library does not export an entry point that is needed.
struct MissingSymbol {
    std::string name;
};

// The module's answers to `function` did not come to an end within the
// bound the caller keeps; `what` says which bound.
struct EndlessAnswers {
    Function function;
    std::string what;
};

using Pkcs11Error = std::variant<LoadFailed, NotRegularFile, ReturnValue, NullFunction, MissingSymbol, EndlessAnswers>;

}  // namespace p11
