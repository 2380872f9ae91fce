#pragma once
// The byte strings the token services pass around are the common ones.

#include "common/bytes.hpp"

namespace tokens {

using common::Bytes;

}  // namespace tokens
