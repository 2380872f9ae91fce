#pragma once
// The system's loader for module libraries: dlopen/dlsym/dlclose on POSIX
// systems, LoadLibraryExW/GetProcAddress/FreeLibrary on Windows. The caller
// owns what it loads (p11::Library wraps a handle in RAII).

#include <string>
#include <variant>

namespace platform {

// A loaded library; never null.
struct LibraryHandle {
    void *native;
};

// The loader's own message: dlerror() on POSIX systems, FormatMessageW's
// text for GetLastError() on Windows (as UTF-8, no trailing line end).
struct LoaderError {
    std::string message;
};

// Loads the library at `path` (UTF-8, no NUL inside) with the system's
// lazy, local binding. The module's initialisers run inside this call.
std::variant<LibraryHandle, LoaderError> load_library(const std::string &path);

// The address of the exported symbol `name`, or nullptr.
void *find_symbol(LibraryHandle library, const char *name) noexcept;

// Unloads the library; its finalisers run inside this call.
void unload_library(LibraryHandle library) noexcept;

// The names the crash and exit handlers give the load and the unload
// ("dlopen" and "dlclose" on POSIX systems): static strings.
const char *load_call_name() noexcept;
const char *unload_call_name() noexcept;

}  // namespace platform
