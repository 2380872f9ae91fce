// The exported entry points. Each of the three library forms compiles this
// file with its own choice of FAKE_EXPORT_GET_INTERFACE and
// FAKE_EXPORT_GET_FUNCTION_LIST; everything else stays hidden. On Windows
// the form's .def file (CMakeLists.txt) names what its DLL exports.

#include "module.hpp"

#ifdef _WIN32
#define FAKE_EXPORT extern "C"
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifdef FAKE_EXPORT_GET_INTERFACE
FAKE_EXPORT CK_RV C_GetInterface(CK_UTF8CHAR *pInterfaceName, CK_VERSION *pVersion, CK_INTERFACE **ppInterface,
                                 CK_FLAGS flags) {
    return fake::get_interface(pInterfaceName, pVersion, ppInterface, flags);
}
#endif

#ifdef FAKE_EXPORT_GET_FUNCTION_LIST
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST **ppFunctionList) {
    return fake::get_function_list(ppFunctionList);
}
#endif
