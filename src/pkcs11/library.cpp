#include "pkcs11/library.hpp"

#include <dlfcn.h>

#include <string>

#include "pkcs11/running_call.hpp"

namespace p11 {

Outcome<Library> Library::open(std::string_view path) {
    if (!path.empty() && path.back() == '\0') {
        path.remove_suffix(1);
        if (path.find('\0') != std::string_view::npos)
            return LoadFailed{"could not create a C string from bytes with trailing null"};
    } else if (path.find('\0') != std::string_view::npos) {
        return LoadFailed{"could not create a C string from bytes"};
    }
    const std::string c_path(path);
    void *handle = nullptr;
    {
        // The library's constructors run inside dlopen.
        const RunningCall running("dlopen");
        handle = ::dlopen(c_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        const char *message = ::dlerror();
        if (message == nullptr) return LoadFailed{"dlopen failed, but system did not report the error"};
        return LoadFailed{message};
    }
    return Library(handle);
}

Library &Library::operator=(Library &&other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void *Library::symbol(const char *name) const { return handle_ == nullptr ? nullptr : ::dlsym(handle_, name); }

void Library::close() {
    if (handle_ != nullptr) {
        // The library's destructors run inside dlclose.
        const RunningCall running("dlclose");
        ::dlclose(handle_);
    }
    handle_ = nullptr;
}

}  // namespace p11
