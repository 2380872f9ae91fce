#pragma once
// How this system spells file paths, for the rules that compare them.

namespace platform {

enum class PathStyle {
    posix,    // "/" separates; names are compared byte by byte
    windows,  // "/" and "\" separate; names are compared without ASCII case
};

PathStyle native_path_style() noexcept;

}  // namespace platform
