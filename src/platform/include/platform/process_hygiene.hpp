#pragma once
// The start-up hygiene of the process, as each system spells it: standard
// handles that must exist, a response channel of our own, no crash dumps
// or dialog boxes.

namespace platform {

// A reader that has gone away must show up as a failed write, not end the
// process (SIGPIPE on POSIX systems; Windows has no such signal).
void ignore_broken_pipe_signal() noexcept;

// Standard input and output carry bytes: no line-end translation and no
// code-page conversion (Windows' binary mode; nothing to do on POSIX).
void use_binary_standard_streams() noexcept;

// Opens the null device (/dev/null, NUL) on each of descriptors 0, 1 and 2
// that is not open, so that a file the module opens later cannot take one
// of those numbers and receive the response.
void park_missing_standard_descriptors() noexcept;

// Moves standard output to a private descriptor that no child process
// inherits (returned) and points descriptor 1 (and Windows' standard
// output handle) at standard error. On POSIX systems the descriptor lies
// far above the low numbers a module's files get (the first free one from
// 300, or below the soft limit on descriptors when that is lower). Takes
// note of what the descriptor is, for is_response_channel_intact. Gives 1
// when no descriptor could be had.
int isolate_response_channel() noexcept;

// True while `fd` is still what isolate_response_channel gave (on POSIX
// systems the same device, inode and file type; on Windows the same handle
// of the same type); false once a module closed it or put a file of its own
// on its number. True when nothing was noted. Async-signal-safe.
bool is_response_channel_intact(int fd) noexcept;

// No core file, no crash dialog: the process's memory holds the PIN, and
// a dialog box would keep a host waiting.
void disable_crash_dumps() noexcept;

// Points descriptor 0 at the null device once the last input line is read:
// what is left stays unread, and a module reading standard input gets its
// end.
void park_standard_input() noexcept;

}  // namespace platform
