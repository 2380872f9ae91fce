#include "platform/process_hygiene.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Far above the few descriptors a module opens and the ones a host leaks
// into its children, so that a module that closes and reopens low numbers
// does not meet it; below 1024, so that the kernel's descriptor table stays
// at its smallest growths (a soft limit can be a million, and a descriptor
// near it costs the process megabytes of table).
constexpr rlim_t kResponseDescriptorFloor = 300;

int response_descriptor_floor() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > kResponseDescriptorFloor)
        return static_cast<int>(kResponseDescriptorFloor);
    // A lower limit: the highest number it allows, as far as it goes from
    // the low ones.
    return limit.rlim_cur > 4 ? static_cast<int>(limit.rlim_cur - 1) : 3;
}

// What the response descriptor was when it was set up.
struct Identity {
    bool noted = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;
};
Identity response_identity;

void note_identity(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    response_identity = Identity{true, info.st_dev, info.st_ino, static_cast<mode_t>(info.st_mode & S_IFMT)};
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
    // Close-on-exec, so that a program the module starts does not get it.
    int response = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, response_descriptor_floor());
    // Every number from there up taken: above the standard three, so that
    // parking or closing those never touches it.
    if (response < 0) response = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (response < 0) {
        // The response then shares descriptor 1 with the module.
        note_identity(STDOUT_FILENO);
        return STDOUT_FILENO;
    }
    note_identity(response);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return response;
}

bool is_response_channel_intact(int fd) noexcept {
    if (!response_identity.noted) return true;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    return now.st_dev == response_identity.device && now.st_ino == response_identity.inode &&
           (now.st_mode & S_IFMT) == response_identity.type;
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
