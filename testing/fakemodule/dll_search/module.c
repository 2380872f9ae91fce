/*
 * A module that cannot work without the DLL it imports
 * (dependency.c): its C_GetFunctionList fails with the return value that
 * DLL gives, so the helper's answer says which copy of it was loaded, and
 * a load that finds no copy fails in the loader.
 */
#include <stddef.h>

__declspec(dllimport) unsigned long fixture_dependency_answer(void);

__declspec(dllexport) unsigned long C_GetFunctionList(void **list) {
    if (list != NULL) *list = NULL;
    return fixture_dependency_answer();
}
