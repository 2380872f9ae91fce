#pragma once
// What the process puts right before it touches its standard streams, and
// the descriptors it moves aside so that the module cannot reach them. The
// steps themselves are the system's (platform/process_hygiene.hpp).

namespace protocol {

// In this order: a closed pipe becomes a failed write, missing standard
// descriptors are parked on the null device, standard input and output
// carry bytes, the host's standard output becomes the private response
// channel (descriptor 1 then goes to standard error), no crash dumps or
// dialogs, then the module's exit and crash handlers. The first thing main
// does.
void prepare_process() noexcept;

}  // namespace protocol
