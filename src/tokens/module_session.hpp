#pragma once
// Opening a module: load the library, take its function list, initialise it
// and keep it in the process-wide registry until the process ends.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/functions.hpp"
#include "tokens/result.hpp"

namespace tokens {

// An opened, initialised module. Nothing in it changes once open_module has
// returned it; the library stays loaded for the life of the process.
struct ModuleSession {
    std::string path;             // as the request gave it
    p11::FunctionList functions;  // copied from the module at open
};

using ModuleRef = std::shared_ptr<const ModuleSession>;

// The module at `path`, opened once per process and shared after that.
// Every failure has the code `module`.
Result<ModuleRef> open_module(std::string_view path);

// The slots that hold a token, in the module's order.
Result<std::vector<CK_SLOT_ID>> list_slots(const ModuleSession &module);

}  // namespace tokens
