#include "system_process.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace fake {
namespace {

constexpr std::pair<std::string_view, int> kSignals[] = {
    {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGILL", SIGILL}, {"SIGFPE", SIGFPE},
    {"SIGABRT", SIGABRT}, {"SIGSYS", SIGSYS}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL},
};

}  // namespace

std::optional<std::string> environment_value(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

SignalChoice signal_named(std::string_view name) {
    for (const auto &[word, number] : kSignals)
        if (name == word) return {number, {}};
    return {std::nullopt, "signal takes one of SIGSEGV SIGBUS SIGILL SIGFPE SIGABRT SIGSYS SIGTERM SIGKILL"};
}

void raise_signal(int number) { ::raise(number); }

void start_pipe_holder(unsigned long ms) {
    // The child keeps every descriptor it inherited, the pipes to the host
    // included, and then ends without running any handler.
    if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::_exit(0);
    }
}

void hold_pipes_if_pipe_holder() {}

}  // namespace fake
