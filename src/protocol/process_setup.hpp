#pragma once
// What the process puts right before it touches its standard streams.

namespace protocol {

// A reader that has gone away must show up as a failed write, not end the
// process by SIGPIPE.
void ignore_broken_pipe_signal() noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that
// a file the module opens later cannot take one of those numbers and receive
// the response. A missing standard output thereby swallows the response.
void park_missing_standard_descriptors() noexcept;

// Both of the above; the first thing main does.
void prepare_process() noexcept;

}  // namespace protocol
