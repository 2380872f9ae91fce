#include "pkcs11/running_call.hpp"

#include <atomic>

namespace p11 {
namespace {

std::atomic<const char *> current{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free, "a signal handler reads the mark");

}  // namespace

const char *running_call() noexcept { return current.load(std::memory_order_relaxed); }

RunningCall::RunningCall(Function function) noexcept : RunningCall(entry_name(function)) {}

RunningCall::RunningCall(const char *name) noexcept
    : previous_(current.exchange(name, std::memory_order_relaxed)) {}

RunningCall::~RunningCall() { current.store(previous_, std::memory_order_relaxed); }

}  // namespace p11
