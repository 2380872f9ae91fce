#pragma once
// The two ways into the fake module; the exported C entry points of each
// library form forward to these.

#include "pkcs11/function_list.h"

namespace fake {

CK_RV get_interface(CK_UTF8CHAR *name, CK_VERSION *version, CK_INTERFACE **interface, CK_FLAGS flags) noexcept;
CK_RV get_function_list(CK_FUNCTION_LIST **list) noexcept;

}  // namespace fake
