#include "tokens/module_session.hpp"

namespace tokens {

Result<ModuleRef> open_module(std::string_view) { return Failure{FailureCode::module, false, "not built yet"}; }
Result<std::vector<CK_SLOT_ID>> list_slots(const ModuleSession &) {
    return Failure{FailureCode::module, false, "not built yet"};
}

}  // namespace tokens
