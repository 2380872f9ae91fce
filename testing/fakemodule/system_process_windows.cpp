#include "system_process.hpp"

#include <windows.h>

#include <csignal>
#include <utility>

#include "windows_text.hpp"

namespace fake {
namespace {

// The faults arrive as the exceptions the system raises for the real
// fault, so that they reach an unhandled-exception filter as a crash
// does. SIGABRT and SIGTERM have no exception: the C runtime raises them,
// as its abort() does.
struct WindowsSignal {
    std::string_view name;
    int number;
    DWORD exception;  // 0: raised through the C runtime
};
constexpr WindowsSignal kSignals[] = {
    {"SIGSEGV", SIGSEGV, EXCEPTION_ACCESS_VIOLATION},
    {"SIGILL", SIGILL, EXCEPTION_ILLEGAL_INSTRUCTION},
    {"SIGFPE", SIGFPE, EXCEPTION_INT_DIVIDE_BY_ZERO},
    {"SIGABRT", SIGABRT, 0},
    {"SIGTERM", SIGTERM, 0},
};
// Taken on POSIX systems, meaningless here.
constexpr std::string_view kPosixOnly[] = {"SIGBUS", "SIGSYS", "SIGKILL"};

constexpr const char *kSignalUsage = "signal takes one of SIGSEGV SIGILL SIGFPE SIGABRT SIGTERM";

}  // namespace

std::optional<std::string> environment_value(const char *name) {
    const std::wstring wide_name = wide_from_utf8(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(length < size ? length : 0);
    return utf8_from_wide(value);
}

SignalChoice signal_named(std::string_view name) {
    for (const WindowsSignal &signal : kSignals)
        if (name == signal.name) return {signal.number, {}};
    for (const std::string_view posix_only : kPosixOnly)
        if (name == posix_only)
            return {std::nullopt, std::string(name) + " has no meaning on Windows: " + kSignalUsage};
    return {std::nullopt, kSignalUsage};
}

void raise_signal(int number) {
    for (const WindowsSignal &signal : kSignals) {
        if (signal.number != number) continue;
        if (signal.exception != 0) ::RaiseException(signal.exception, 0, 0, nullptr);
        else std::raise(number);
        return;
    }
}

std::optional<std::string> fork_refusal() {
    return std::string("fork has no Windows counterpart in this module (a child holding the host's pipes is "
                       "staged on POSIX systems only)");
}

void start_pipe_holder(unsigned long) {}

}  // namespace fake
