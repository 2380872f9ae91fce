#include "helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test_support {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
};

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// When P11BRIDGE_RESPONSE_LOG names a file, every response the helper gives
// is appended to it, so that the responses of the whole suite can be checked
// against the response schema once the suite has run (tests/host). Output of
// other programs run through here (probes, stand-ins) is not a response and
// stays out. Several test processes append at once: one locked append per
// response keeps each line whole.
void record_response(const HelperOptions &options, const std::string &out) {
    const char *path = std::getenv("P11BRIDGE_RESPONSE_LOG");
    if (path == nullptr || *path == '\0' || out.empty() || options.binary != P11BRIDGE_BINARY) return;
    std::string entry = out;
    if (entry.back() != '\n') entry += '\n';  // keeps a faulty response on a line of its own
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open the response log " << path << ": " << std::strerror(errno);
        return;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &lock) < 0 && errno == EINTR) {
    }
    std::size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot append to the response log " << path << ": " << std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);  // also releases the lock
}

[[noreturn]] void exec_child(const HelperOptions &options) {
    for (const auto &[name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> argv_text = options.wrapper;
    argv_text.push_back(options.binary);
    std::vector<char *> argv;
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

HelperRun run_helper(std::string_view input, const HelperOptions &options) {
    ::signal(SIGPIPE, SIG_IGN);  // the helper may exit without reading all we write
    Pipe in, out, err;
    if (options.stdout_mode == StdoutMode::ClosedPipe) close_fd(out.read);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in.read, 0);
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write})
            if (fd > 2) ::close(fd);
        if (!options.stdin_open) ::close(0);
        if (options.stdout_mode == StdoutMode::NotOpen) ::close(1);
        if (!options.stderr_open) ::close(2);
        exec_child(options);
    }
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (!options.stdin_open) close_fd(in.write);
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    HelperRun run;
    std::size_t written = 0;
    int held_stdin = -1;
    // Input done: closed, or held open for the rest of the run.
    auto input_done = [&] {
        if (options.hold_stdin_open) {
            held_stdin = in.write;
            in.write = -1;
        } else {
            close_fd(in.write);
        }
    };
    if (input.empty() && in.write >= 0) input_done();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    char chunk[65536];
    while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
        std::vector<pollfd> fds;
        if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
        if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
        if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "helper timed out";
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        for (const pollfd &p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in.write) {
                const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(in.write);
                else if (written == input.size()) input_done();
            } else {
                const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
                if (n > 0) {
                    (p.fd == out.read ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    if (p.fd == out.read) close_fd(out.read);
                    else close_fd(err.read);
                }
            }
        }
    }
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    close_fd(held_stdin);
#ifdef __APPLE__
    run.peak_memory_kib = usage.ru_maxrss / 1024;  // bytes there
#else
    run.peak_memory_kib = usage.ru_maxrss;
#endif
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.input_written = written;
    record_response(options, run.out);
    return run;
}

}  // namespace test_support
