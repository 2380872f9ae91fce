#include "tokens/token_lock_table.hpp"

namespace tokens {

TokenLockTable &TokenLockTable::instance() {
    // Never destroyed, like the module registry it sits beside.
    static TokenLockTable *table = new TokenLockTable();
    return *table;
}

TokenLockTable::Hold TokenLockTable::acquire(std::string_view module_path, CK_SLOT_ID slot) {
    std::shared_ptr<std::mutex> lock;
    {
        const std::lock_guard<std::mutex> table(mutex_);
        auto &entry = locks_[{ModulePath(module_path), slot}];
        if (!entry) entry = std::make_shared<std::mutex>();
        lock = entry;
    }
    return Hold(std::move(lock));
}

}  // namespace tokens
