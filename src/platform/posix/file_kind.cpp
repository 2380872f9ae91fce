#include "platform/file_kind.hpp"

#include <sys/stat.h>

namespace platform {

FileKind file_kind(const std::string &path) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return FileKind::unknown;
    return S_ISREG(status.st_mode) ? FileKind::regular : FileKind::not_regular;
}

}  // namespace platform
