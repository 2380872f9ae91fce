#include "tokens/token_lock_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tokens {
namespace {

// Two signing sessions on one token must not overlap; sessions on other
// tokens (another slot, another module) do not wait for each other.
TEST(TokenLockTable, SerialisesHoldersOfOneTokenOnly) {
    auto &table = TokenLockTable::instance();
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Equal paths spelled differently are the same token.
            const TokenLockTable::Hold hold = table.acquire(i % 2 ? "/opt/m//lib.so" : "/opt/m/lib.so", 7);
            const int now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --inside;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(TokenLockTable, OtherTokensDoNotWait) {
    auto &table = TokenLockTable::instance();
    const TokenLockTable::Hold held = table.acquire("/opt/m/lib.so", 1);
    std::atomic<bool> other_slot{false}, other_module{false};
    std::thread a([&] {
        const TokenLockTable::Hold hold = table.acquire("/opt/m/lib.so", 2);
        other_slot = true;
    });
    std::thread b([&] {
        const TokenLockTable::Hold hold = table.acquire("/opt/n/lib.so", 1);
        other_module = true;
    });
    a.join();
    b.join();
    EXPECT_TRUE(other_slot);
    EXPECT_TRUE(other_module);
}

}  // namespace
}  // namespace tokens
