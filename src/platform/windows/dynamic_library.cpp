#include "platform/dynamic_library.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/windows/utf16.hpp"

namespace platform {
namespace {

std::string utf8_of(const wchar_t *text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// The system's text for `code`, without the line end FormatMessageW puts
// after it; empty when the system has none.
std::string system_message(DWORD code) {
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return std::string();
    DWORD end = length;
    while (end > 0 && (buffer[end - 1] == L'\r' || buffer[end - 1] == L'\n')) --end;
    std::string message = utf8_of(buffer, static_cast<int>(end));
    ::LocalFree(buffer);
    return message;
}

// Some of the loader's texts name the file through an insert ("%1 is not a
// valid Win32 application."). The inserts are left in by FormatMessageW, as
// the argument count of a text is not known beforehand; the one the loader's
// texts use is the file, put in here.
void fill_in_file_name(std::string &message, const std::string &path) {
    for (std::size_t at = message.find("%1"); at != std::string::npos; at = message.find("%1", at + path.size()))
        message.replace(at, 2, path);
}

// "<path>: <the system's text>", the shape of dlerror()'s messages.
LoaderError load_error(const std::string &path, DWORD code) {
    std::string message = system_message(code);
    if (message.empty()) message = "LoadLibraryExW failed with error " + std::to_string(code);
    fill_in_file_name(message, path);
    return LoaderError{path + ": " + message};
}

}  // namespace

std::variant<LibraryHandle, LoaderError> load_library(const std::string &path) {
    std::optional<std::wstring> wide = utf16_of(path);
    if (!wide) return LoaderError{path + ": the path is not valid UTF-8"};
    // The altered search takes the folder of the path itself for the one
    // it finds in the last separator, and the loader's separator is "\".
    for (wchar_t &c : *wide)
        if (c == L'/') c = L'\\';
    // The DLLs the module imports are looked for beside it first, where
    // vendors install them (the altered search), and never in the current
    // folder: a DLL planted in the folder the host started the helper from
    // is not loaded. A DLL directory takes the current folder's place in
    // the search; it is the module's own folder rather than the empty one
    // (which means the same to Windows), as Wine takes an empty one for
    // none and searches the current folder then.
    std::size_t folder_end = wide->rfind(L'\\');
    if (folder_end == std::wstring::npos) folder_end = 0;
    // A root keeps its separator ("C:\", "\").
    if (folder_end == 0 || (folder_end == 2 && (*wide)[1] == L':')) ++folder_end;
    const std::wstring folder = wide->substr(0, std::min(folder_end, wide->size()));
    (void)::SetDllDirectoryW(folder.c_str());
    HMODULE module = ::LoadLibraryExW(wide->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return load_error(path, ::GetLastError());
    return LibraryHandle{reinterpret_cast<void *>(module)};
}

void *find_symbol(LibraryHandle library, const char *name) noexcept {
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(library.native), name));
}

void unload_library(LibraryHandle library) noexcept { ::FreeLibrary(static_cast<HMODULE>(library.native)); }

const char *load_call_name() noexcept { return "LoadLibraryExW"; }
const char *unload_call_name() noexcept { return "FreeLibrary"; }

}  // namespace platform
