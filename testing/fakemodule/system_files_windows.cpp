#include "system_files.hpp"

#include <windows.h>

#include <charconv>

#include "windows_text.hpp"

namespace fake {
namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::variant<InputFile, std::string> InputFile::open(const std::string &path) {
    const std::wstring wide = wide_from_utf8(path);
    if (wide.empty()) return std::string("not a UTF-8 path");
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error_text(::GetLastError());
    return InputFile(reinterpret_cast<std::intptr_t>(file));
}

InputFile::~InputFile() {
    if (native_ != kClosed) ::CloseHandle(handle_of(native_));
}

std::size_t InputFile::size_hint() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(native_), &size) || size.QuadPart <= 0) return 0;
    return static_cast<std::size_t>(size.QuadPart);
}

std::variant<std::size_t, std::string> InputFile::read(unsigned char *buffer, std::size_t size) {
    const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(handle_of(native_), buffer, wanted, &got, nullptr)) return system_error_text(::GetLastError());
    return static_cast<std::size_t>(got);
}

// Holds an exclusive lock on one byte far beyond any file's end while it
// lives: the processes writing a file take turns through it. Windows
// appends each write of a FILE_APPEND_DATA handle whole, but Wine finds the
// end and writes there in two steps, and two processes overwrote each
// other's log lines there. A shared count is read and written in one turn.
// Without the lock a log write still goes ahead.
class FileTurn {
public:
    explicit FileTurn(HANDLE file) : file_(file) {
        taken_ = ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place());
    }
    ~FileTurn() {
        if (taken_) ::UnlockFileEx(file_, 0, 1, 0, &place());
    }
    FileTurn(const FileTurn &) = delete;
    FileTurn &operator=(const FileTurn &) = delete;
    bool taken() const { return taken_ != FALSE; }

private:
    // Offset 2^62, a place that no log line reaches.
    static OVERLAPPED &place() {
        static OVERLAPPED at = [] {
            OVERLAPPED overlapped{};
            overlapped.OffsetHigh = 0x40000000;
            return overlapped;
        }();
        return at;
    }
    HANDLE file_;
    BOOL taken_ = FALSE;
};

void append_to_file(const std::string &path, std::string_view bytes) {
    const std::wstring wide = wide_from_utf8(path);
    if (wide.empty()) return;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
    // of the file as it is then, as O_APPEND does. FILE_READ_DATA is what a
    // lock needs.
    const HANDLE file = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    {
        const FileTurn turn(file);
        std::size_t written = 0;
        while (written < bytes.size()) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(bytes.size() - written > MAXDWORD ? MAXDWORD : bytes.size() - written);
            if (!::WriteFile(file, bytes.data() + written, chunk, &done, nullptr) || done == 0) break;
            written += done;
        }
    }
    ::CloseHandle(file);
}

std::optional<std::string> update_shared_count(const std::string &path,
                                               const std::function<void(unsigned long &)> &change) {
    const std::wstring wide = wide_from_utf8(path);
    if (wide.empty()) return std::string("not a UTF-8 path");
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error_text(::GetLastError());
    std::optional<std::string> failure;
    {
        const FileTurn turn(file);
        char text[32] = {};
        DWORD got = 0;
        if (!turn.taken() || !::ReadFile(file, text, sizeof text - 1, &got, nullptr)) {
            failure = system_error_text(::GetLastError());
        } else if (const auto out = changed_count_text(std::string_view(text, got), change)) {
            const DWORD size = static_cast<DWORD>(out->size());
            DWORD done = 0;
            LARGE_INTEGER start{};
            if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file) ||
                !::WriteFile(file, out->data(), size, &done, nullptr) || done != size)
                failure = system_error_text(::GetLastError());
        }
    }
    ::CloseHandle(file);
    return failure;
}

// "\dir", "/dir", "C:\dir", "C:/dir" and "\\server\share" name the same
// place from anywhere; "C:dir" does not, and is taken as relative.
bool is_absolute_path(std::string_view path) {
    if (!path.empty() && is_separator(path.front())) return true;
    return path.size() >= 3 && path[1] == ':' && is_separator(path[2]);
}

std::string directory_of(const std::string &path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // The root of a drive or of the current drive keeps its separator.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

}  // namespace fake
