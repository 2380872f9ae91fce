#include "tokens/inventory.hpp"

namespace tokens {

std::optional<TokenReading> read_token(const ModuleSession &, CK_SLOT_ID) { return std::nullopt; }
Result<std::vector<TokenEntry>> list_tokens(std::string_view path) {
    auto module = open_module(path);
    if (!module.ok()) return module.failure();
    return std::vector<TokenEntry>{};
}

}  // namespace tokens
