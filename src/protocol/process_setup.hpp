#pragma once
// What the process puts right before it touches its standard streams, and
// the descriptors it moves aside so that the module cannot reach them.

namespace protocol {

// A reader that has gone away must show up as a failed write, not end the
// process by SIGPIPE.
void ignore_broken_pipe_signal() noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that
// a file the module opens later cannot take one of those numbers and receive
// the response. A missing standard output thereby swallows the response.
void park_missing_standard_descriptors() noexcept;

// Moves the host's standard output to a private close-on-exec descriptor
// (returned) and points descriptor 1 at standard error, so that whatever
// the module prints reaches the host's error log, not the response. Gives
// 1 when no descriptor could be had.
int isolate_response_channel() noexcept;

// No core file and no reading of the process by another of the same user:
// its memory holds the PIN.
void disable_core_dumps() noexcept;

// Points descriptor 0 at /dev/null once the last input line is read: what
// is left stays unread, and a module reading standard input gets its end.
void park_standard_input() noexcept;

// All of the above but the last, then the module's exit and crash
// handlers; the first thing main does.
void prepare_process() noexcept;

}  // namespace protocol
