#pragma once
// What catches a process that crashes, as each system delivers it: signal
// handlers on an alternate stack on POSIX systems; on Windows an
// unhandled-exception filter and a SIGABRT handler (abort()). The handler
// itself is the caller's; these functions only deliver to it and end the
// process.

namespace platform {

// Called with the name of what went wrong: "SIGSEGV", "SIGBUS", "SIGILL",
// "SIGFPE", "SIGABRT", "SIGSYS" on POSIX systems; the exception code's
// name ("EXCEPTION_ACCESS_VIOLATION", ...) or "SIGABRT" (abort(), of the
// helper's C runtime or of the UCRT) on Windows. It
// must not return: it ends the process with end_process.
using CrashHandler = void (*)(const char *cause) noexcept;

// Installs `handler` for every crash this system can report. A child the
// module forks (POSIX) is not ours to answer for: it ends as the signal
// would end it, without calling `handler`.
void install_crash_handler(CrashHandler handler) noexcept;

// Has `handler` run when the process ends by exit() (std::atexit, so that it
// runs after every handler registered later). On Windows also in the
// UCRT's table, which a module built with current MSVC ends the process
// through. False when the C runtime's table has no room.
bool install_exit_handler(void (*handler)()) noexcept;

// Takes note of the process that answers the host; called once, first.
void record_answering_process() noexcept;

// False in a child process that a module forked.
bool is_answering_process() noexcept;

// Ends the process at once with `status`: no exit handlers, no static
// destructors, no module finalisers.
[[noreturn]] void end_process(int status) noexcept;

// Blocks the calling thread for good (another thread is ending the process).
[[noreturn]] void wait_forever() noexcept;

// Sleeps about a millisecond.
void pause_briefly() noexcept;

}  // namespace platform
