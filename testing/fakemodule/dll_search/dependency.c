/*
 * The DLL that the search fixture's module imports, built twice under one
 * file name: the genuine one, installed beside the module, and a planted
 * look-alike, put in the folder the helper is started from. The planted one
 * answers differently and leaves a marker file in the current folder when
 * it is loaded, so that a test sees it ever ran.
 */
#include <windows.h>

#ifdef FIXTURE_PLANTED
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        HANDLE marker = CreateFileW(L"planted-dependency-ran", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
        if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
    return TRUE;
}
#define FIXTURE_ANSWER 0x80000002UL
#else
#define FIXTURE_ANSWER 0x80000001UL
#endif

/* The return value the module's C_GetFunctionList hands on: a vendor-defined
 * one, so that the helper's answer names it. */
__declspec(dllexport) unsigned long fixture_dependency_answer(void) { return FIXTURE_ANSWER; }
