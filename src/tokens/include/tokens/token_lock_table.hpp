#pragma once
// One lock per token (module path, slot), held for the whole of a signing
// session so that signing sessions on one token never overlap within the
// process.

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "pkcs11/types.h"
#include "tokens/module_path.hpp"

namespace tokens {

class TokenLockTable {
public:
    static TokenLockTable &instance();

    // A held token lock; releasing it unlocks first, then drops the
    // reference to the table's entry.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<std::mutex> lock) : lock_(std::move(lock)), held_(*lock_) {}

    private:
        std::shared_ptr<std::mutex> lock_;  // declared first: destroyed after the unlock
        std::unique_lock<std::mutex> held_;
    };

    // Finds or makes the entry under the table's mutex, lets that go, and
    // only then waits for the token lock.
    Hold acquire(std::string_view module_path, CK_SLOT_ID slot);

private:
    TokenLockTable() = default;

    std::mutex mutex_;
    std::map<std::pair<ModulePath, CK_SLOT_ID>, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace tokens
