#pragma once
// A module library opened with the system's loader (platform/). The handle
// is closed (dlclose, FreeLibrary) when the owner goes away, unless it has
// been kept loaded for the rest of the process.

#include <string_view>
#include "pkcs11/outcome.hpp"

namespace p11 {

class Library {
public:
    // dlopen(path, RTLD_LAZY | RTLD_LOCAL), the path used exactly as given;
    // on Windows LoadLibraryExW of the path made UTF-16, its own folder
    // searched first for the DLLs it imports, the current folder never.
    // A single NUL at the very end of the path is not part of the file name;
    // a NUL anywhere else makes the load fail. A path naming something
    // that exists and is no regular file (links followed) is refused with
    // NotRegularFile before the loader sees it; every other error is
    // LoadFailed.
    static Outcome<Library> open(std::string_view path);

    Library(Library &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Library &operator=(Library &&other) noexcept;
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    ~Library() { close(); }

    // The address of an exported symbol, or nullptr.
    void *symbol(const char *name) const;

    // Gives up ownership without closing: the library stays loaded until the
    // process ends.
    void keep_loaded() { handle_ = nullptr; }

private:
    explicit Library(void *handle) : handle_(handle) {}
    void close();

    void *handle_ = nullptr;
};

}  // namespace p11
