#include "platform/process_hygiene.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>

namespace platform {
namespace {

bool is_open(int fd) noexcept { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void park_on_null_device(int fd) noexcept {
    int opened = -1;
    do {
        opened = ::open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return;  // nothing better to offer; the run goes on
    // The lower descriptors are open by now, so the new one normally lands
    // on `fd` itself; move it there if not.
    if (opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
}

}  // namespace

void ignore_broken_pipe_signal() noexcept {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void use_binary_standard_streams() noexcept {
    // Descriptors carry bytes as they are.
}

void park_missing_standard_descriptors() noexcept {
    // In increasing order: open() takes the lowest free number.
    for (int fd = 0; fd <= 2; ++fd)
        if (!is_open(fd)) park_on_null_device(fd);
}

int isolate_response_channel() noexcept {
    // Above the standard three, so that parking or closing those never
    // touches it; close-on-exec, so that a program the module starts does
    // not get it.
    const int response = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (response < 0) return STDOUT_FILENO;  // the response then shares descriptor 1 with the module
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return response;
}

void disable_crash_dumps() noexcept {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    // Also keeps other processes of the user from attaching or reading
    // /proc/PID/mem. macOS has no such switch; its rlimit is the part that
    // applies there.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void park_standard_input() noexcept { park_on_null_device(STDIN_FILENO); }

}  // namespace platform
