#pragma once
// What keeps the host's one answer whole whatever the module does inside
// the process: one claim on the response line, and handlers that answer
// with a `module` failure for a module that ends the process by exit() or
// crashes before the response is written. Everything the handlers touch is
// prepared in advance; they allocate nothing and take no lock.

#include <string>

#include "protocol/line_channel.hpp"

namespace protocol {

// Makes `response_fd` the descriptor the response goes to, and installs the
// exit handler (atexit, so it runs after every handler the module registers
// later) and the crash handler: of SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT
// and SIGSYS (on an alternate stack) on POSIX systems, of unhandled
// exceptions and SIGABRT on Windows (platform/crash_trap.hpp). Called once,
// before any module code can run. A run that never calls it (an in-process test, the fuzzer) writes
// its response to descriptor 1 and contains nothing.
void contain_module_failures(int response_fd) noexcept;

// Writes the response line to the response descriptor. Never a second line:
// once a line was written or attempted, later calls fail without writing.
// When a handler is answering instead, it does not return (the handler
// ends the process).
WriteOutcome deliver_response(std::string text) noexcept;

}  // namespace protocol
