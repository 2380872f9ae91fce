#pragma once
// An opened module and the slots it shows. Opening one is the registry's
// (module_registry.hpp).

#include <memory>
#include <string>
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

// The slots that hold a token, in the module's order.
Result<std::vector<CK_SLOT_ID>> list_slots(const ModuleSession &module);

}  // namespace tokens
