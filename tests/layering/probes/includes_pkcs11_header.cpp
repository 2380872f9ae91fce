// Built with a layer's include directories by the layering tests: a file
// of that layer that includes a pkcs11/ header.
#include "pkcs11/functions.hpp"
