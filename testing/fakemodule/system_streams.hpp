#pragma once
// The process's standard streams as a misbehaving module uses them, below
// stdio. One implementation per system: system_streams_posix.cpp,
// system_streams_windows.cpp.

#include <string_view>

namespace fake {

// Writes `text` to standard output as it is at this moment: descriptor 1,
// or on Windows the process's STD_OUTPUT_HANDLE (what a module that calls
// WriteFile reaches). Stops at the first error: a module would carry on too.
void write_standard_output(std::string_view text);

// One write of `text` to standard error, descriptor 2 (on Windows the C
// runtime's, which the process shares with the module); errors are dropped.
void write_standard_error(std::string_view text);

// Reads standard input (descriptor 0, or STD_INPUT_HANDLE) until its end or
// an error, dropping what it reads.
void drain_standard_input();

}  // namespace fake
