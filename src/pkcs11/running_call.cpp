#include "pkcs11/running_call.hpp"

#include <atomic>

#include "platform/answering_process.hpp"

namespace p11 {
namespace {

std::atomic<const char *> current{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free, "a signal handler reads the mark");

}  // namespace

const char *running_call() noexcept { return current.load(std::memory_order_relaxed); }

RunningCall::RunningCall(Function function) noexcept : RunningCall(entry_name(function)) {}

RunningCall::RunningCall(const char *name) noexcept
    : previous_(current.exchange(name, std::memory_order_relaxed)) {}

RunningCall::~RunningCall() {
    // Every call into the module ends here: a child the module forked that
    // returns from it ends before it reaches any more of ours.
    platform::leave_if_forked_child();
    current.store(previous_, std::memory_order_relaxed);
}

}  // namespace p11
