/*
 * Writes text to standard output and standard error and reads standard input to its end; a failure
 * ends the work quietly and is not reported to the caller.
 */
#include "system_streams.hpp"

#include <io.h>
#include <windows.h>

#include <cstddef>

namespace fake {

void write_standard_output(std::string_view text) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // WriteFile may take just a part: of 10 bytes with n = 4, the next round starts at offset
        // 4.
        if (!::WriteFile(output, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
            return;
        done += n;
    }
}

void write_standard_error(std::string_view text) {
    // Nothing more to do if standard error is gone.
    if (::_write(2, text.data(), static_cast<unsigned>(text.size())) < 0) return;
}

void drain_standard_input() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
}

}  // namespace fake
