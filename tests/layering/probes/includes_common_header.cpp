// Built with a layer's include directories by the layering tests: a file
// of that layer that includes a common/ header.
#include "common/hex.hpp"
