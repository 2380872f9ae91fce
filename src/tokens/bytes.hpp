#pragma once

#include <vector>

namespace tokens {

using Bytes = std::vector<unsigned char>;

}  // namespace tokens
