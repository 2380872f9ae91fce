#include "protocol/process_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace protocol {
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

void park_missing_standard_descriptors() noexcept {
    // In increasing order: open() takes the lowest free number.
    for (int fd = 0; fd <= 2; ++fd)
        if (!is_open(fd)) park_on_null_device(fd);
}

void prepare_process() noexcept {
    ignore_broken_pipe_signal();
    park_missing_standard_descriptors();
}

}  // namespace protocol
