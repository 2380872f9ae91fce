#include "memory_scan.hpp"

#include "system_files.hpp"

namespace fake {

void start_memory_scan(const std::string &, const std::string &report) {
    // A Windows process cannot be copied: no child holds its memory.
    append_to_file(report, "nothing scanned: Windows has no fork\n");
}

}  // namespace fake
