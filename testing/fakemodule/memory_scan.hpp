#pragma once
// A child that holds the process's memory as it was when the module forked,
// and looks through it after the process has ended: what a module's own
// daemon, forked without exec, could still read of the helper's secrets.
// One implementation per system: memory_scan_posix.cpp (the scan itself
// needs Linux's /proc), memory_scan_windows.cpp.

#include <string>

namespace fake {

// Forks a child (no exec) and returns in the parent at once. The child
// closes every descriptor it inherited (the host's pipes are not held),
// writes its pid to REPORT.pid, waits until its parent has ended, then
// reads every readable mapping of its own memory and looks for the bytes
// that `masked` holds XOR 0x5A (so that no copy of them is made for the
// search), and writes its finding to REPORT (one "hit ADDRESS in MAPPING"
// line per place, a "scanned N mappings, M bytes" line, and last
// "PIN found" or "no PIN found"), then ends with _exit(0).
void start_memory_scan(const std::string &masked, const std::string &report);

}  // namespace fake
