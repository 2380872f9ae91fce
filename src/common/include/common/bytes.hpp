#pragma once

#include <vector>

namespace common {

using Bytes = std::vector<unsigned char>;

}  // namespace common
