#pragma once
// Which process, and which of its threads, answers the host. A module may
// fork: the child is a copy of the whole helper, and one that comes back
// into the helper's code must neither answer nor go on calling the module
// (a second C_Login with the PIN costs the user a try).

namespace platform {

// Takes note of the calling process, and of the calling thread (the main
// thread), as the ones that answer; called once, before any module code.
void record_answering_process() noexcept;

// False in a child process that a module forked; true until a process is
// recorded (a run that contains nothing, such as an in-process test).
// Async-signal-safe.
bool is_answering_process() noexcept;

// True on the thread that recorded the answering process.
// Async-signal-safe.
bool is_answering_thread() noexcept;

// In a forked child that has come back into the helper's code: ends it at
// once with status 0, silently (no handlers, no module finalisers, no
// line). Returns in the answering process. Async-signal-safe.
void leave_if_forked_child() noexcept;

}  // namespace platform
