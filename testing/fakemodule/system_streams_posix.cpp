#include "system_streams.hpp"

#include <unistd.h>

#include <cstddef>

namespace fake {

void write_standard_output(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void write_standard_error(std::string_view text) {
    // Nothing more to do if standard error is gone.
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

void drain_standard_input() {
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace fake
