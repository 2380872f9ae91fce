// Built with a layer's include directories by the layering tests: a file
// of that layer that includes a platform/ header.
#include "platform/secure_zero.hpp"
