/*
 * Reads and writes whole files through POSIX descriptors, makes fresh directories and sets
 * environment variables. Both file functions loop until the byte count is reached, because one
 * read or write call may move only part of the data, and both repeat a call that a signal
 * interrupted. Failures to open or create a file or to make a directory are thrown with the
 * system's error text.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

std::string temp_root() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

std::string read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot stat " + path);
    }
    // Sized from fstat, so the loop fills it in place; a file that shrank since then ends the loop
    // early, and the string is cut to what arrived.
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

void write_file(const std::string &path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

std::string make_private_directory(const std::string &prefix) {
    // mkdtemp overwrites the six X characters in this buffer, so the pattern itself becomes the
    // returned path.
    std::string pattern = temp_root() + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return pattern;
}

// The final 1 makes setenv replace a value that is already set.
void set_environment_variable(const std::string &name, const std::string &value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace test_support
