#pragma once
// Which entry of the module the process is inside right now. The crash and
// exit handlers of the process name it in their failure line, so the marker
// is a plain pointer to a static string that a signal handler may read.

#include "pkcs11/error.hpp"

namespace p11 {

// "C_Sign" while C_Sign runs, "dlopen" ("LoadLibraryExW" on Windows) while
// the library is being loaded (its constructors run then), nullptr outside any call into the module.
// Async-signal-safe.
const char *running_call() noexcept;

// Marks the module call that runs for as long as the marker lives; the
// mark before it comes back afterwards. Every call into the module, the
// library's loading and unloading included, runs inside one, so its end is
// where a child process that the module forked and that returned from the
// call is ended (silently, status 0: platform/answering_process.hpp).
class RunningCall {
public:
    explicit RunningCall(Function function) noexcept;
    explicit RunningCall(const char *name) noexcept;
    RunningCall(const RunningCall &) = delete;
    RunningCall &operator=(const RunningCall &) = delete;
    ~RunningCall();

private:
    const char *previous_;
};

}  // namespace p11
