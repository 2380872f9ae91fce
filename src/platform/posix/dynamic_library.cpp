#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace platform {

std::variant<LibraryHandle, LoaderError> load_library(const std::string &path) {
    void *handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle != nullptr) return LibraryHandle{handle};
    const char *message = ::dlerror();
    if (message == nullptr) return LoaderError{"dlopen failed, but system did not report the error"};
    return LoaderError{message};
}

void *find_symbol(LibraryHandle library, const char *name) noexcept { return ::dlsym(library.native, name); }

void unload_library(LibraryHandle library) noexcept { ::dlclose(library.native); }

const char *load_call_name() noexcept { return "dlopen"; }
const char *unload_call_name() noexcept { return "dlclose"; }

}  // namespace platform
