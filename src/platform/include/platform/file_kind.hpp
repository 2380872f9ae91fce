#pragma once
// What a path names, asked of the file system without opening it: the
// loader opens and reads a module path, and opening a FIFO, a device or a
// pipe's /proc entry can block for ever.

#include <string>

namespace platform {

enum class FileKind {
    regular,      // a regular file, or a symbolic link that ends at one
    not_regular,  // something else that exists: a directory, a FIFO, a device, a socket
    unknown,      // nothing there, or the system could not say (no access, a loop of links)
};

// The kind of what `path` (UTF-8, no NUL inside) names, links followed.
FileKind file_kind(const std::string &path) noexcept;

}  // namespace platform
