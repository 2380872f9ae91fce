#pragma once
// A token service's outcome: its value or the failure the request ends with.

#include "common/expected.hpp"
#include "tokens/failure.hpp"

namespace tokens {

template <class T>
using Result = common::Expected<T, Failure>;

}  // namespace tokens
