#include "system_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace fake {

std::variant<InputFile, std::string> InputFile::open(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    return InputFile(fd);
}

InputFile::~InputFile() {
    if (native_ != kClosed) ::close(static_cast<int>(native_));
}

std::size_t InputFile::size_hint() const {
    struct stat info {};
    if (::fstat(static_cast<int>(native_), &info) != 0 || info.st_size <= 0) return 0;
    return static_cast<std::size_t>(info.st_size);
}

std::variant<std::size_t, std::string> InputFile::read(unsigned char *buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(native_), buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::string(std::strerror(errno));
    }
}

void append_to_file(const std::string &path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        written += static_cast<std::size_t>(done);
    }
    ::close(fd);
}

std::optional<std::string> update_shared_count(const std::string &path,
                                               const std::function<void(unsigned long &)> &change) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    std::optional<std::string> failure;
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    char text[32] = {};
    ssize_t got = -1;
    if (locked != 0) {
        failure = std::strerror(errno);
    } else {
        while ((got = ::pread(fd, text, sizeof text - 1, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0) failure = std::strerror(errno);
    }
    if (!failure) {
        const auto out = changed_count_text(std::string_view(text, static_cast<std::size_t>(got)), change);
        if (out && (::ftruncate(fd, 0) != 0 ||
                    ::pwrite(fd, out->data(), out->size(), 0) != static_cast<ssize_t>(out->size())))
            failure = std::strerror(errno);
    }
    ::close(fd);  // lets go of the lock
    return failure;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string directory_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace fake
