#include "platform/path_style.hpp"

namespace platform {

PathStyle native_path_style() noexcept { return PathStyle::windows; }

}  // namespace platform
