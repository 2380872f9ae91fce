#include "platform/crash_trap.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace platform {
namespace {

CrashHandler crash_handler = nullptr;
pid_t answering_process = 0;  // a child the module forks inherits the handlers, not the answer

// Room for the crash handler when the crash is a stack overflow.
constexpr std::size_t kAlternateStackSize = 64 * 1024;
alignas(16) char alternate_stack[kAlternateStackSize];

struct TrappedSignal {
    int number;
    const char *name;
};
constexpr TrappedSignal kTrappedSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"},
};

const char *signal_name(int number) noexcept {
    for (const TrappedSignal &trapped : kTrappedSignals)
        if (trapped.number == number) return trapped.name;
    return "a signal";
}

void on_signal(int number) {
    if (!is_answering_process()) {
        // Not ours to answer: end the child the way the signal would.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    crash_handler(signal_name(number));
}

}  // namespace

void install_crash_handler(CrashHandler handler) noexcept {
    crash_handler = handler;
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    const bool have_stack = ::sigaltstack(&stack, nullptr) == 0;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = have_stack ? SA_ONSTACK : 0;
    sigfillset(&action.sa_mask);
    for (const TrappedSignal &trapped : kTrappedSignals) ::sigaction(trapped.number, &action, nullptr);
}

bool install_exit_handler(void (*handler)()) noexcept { return std::atexit(handler) == 0; }

void record_answering_process() noexcept { answering_process = ::getpid(); }

bool is_answering_process() noexcept { return ::getpid() == answering_process; }

void end_process(int status) noexcept { ::_exit(status); }

void wait_forever() noexcept {
    for (;;) ::pause();
}

void pause_briefly() noexcept {
    const timespec pause_time{0, 1000000};
    ::nanosleep(&pause_time, nullptr);
}

}  // namespace platform
