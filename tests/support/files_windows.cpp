/*
 * Does the file, directory and environment work of the test support through the Win32 API. Paths
 * and variable names arrive as narrow strings and are widened for the wide-character calls.
 * Reading and writing move the data in bounded pieces and advance by the count each call reports,
 * while a small handle owner closes the file on return and on a throw alike.
 */
#include "support/files.hpp"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <random>
#include <stdexcept>

#include "support/wide_text.hpp"

namespace test_support {
namespace {

// Sole owner of a file handle: copying is deleted, since two owners would close the same handle
// twice. A failed CreateFileW gives INVALID_HANDLE_VALUE rather than null, so that is the value
// tested.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

std::string error_text(DWORD error) { return "error " + std::to_string(error); }

}  // namespace

std::string read_file(const std::string &path) {
    const FileHandle file(::CreateFileW(widened(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw std::runtime_error("cannot open " + path + ": " + error_text(::GetLastError()));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) throw std::runtime_error("cannot size " + path);
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        // ReadFile counts in a 32-bit DWORD, so a piece is capped at 1 MiB before the cast; a file
        // of 2.5 MiB is asked for as 1, 1 and 0.5 MiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!::ReadFile(file.get(), bytes.data() + done, want, &got, nullptr) || got == 0) break;
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

void write_file(const std::string &path, std::string_view bytes) {
    const FileHandle file(::CreateFileW(widened(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw std::runtime_error("cannot create " + path + ": " + error_text(::GetLastError()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!::WriteFile(file.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0)
            throw std::runtime_error("cannot write " + path);
        done += wrote;
    }
}

std::string make_private_directory(const std::string &prefix) {
    // Windows has no mkdtemp: random names until one is new.
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    // Mixing in the process id gives two processes different generator states even if they draw
    // the same seed.
    std::mt19937 random(seed() ^ ::GetCurrentProcessId());
    // The bounds are inclusive and the array ends in a NUL: 36 characters make a size of 37, so
    // the last index is 35.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    const std::filesystem::path root = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + "-";
        for (int i = 0; i < 6; ++i) name += letters[pick(random)];
        const std::filesystem::path directory = root / name;
        if (::CreateDirectoryW(directory.wstring().c_str(), nullptr)) return directory.generic_string();
        // Only a name already taken is worth another attempt; any other error would come back for
        // each new name, so it goes straight to the throw.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot make a directory in " + root.generic_string());
}

void set_environment_variable(const std::string &name, const std::string &value) {
    // The C runtime's copy, which getenv reads, and the process's own, which
    // a module reading GetEnvironmentVariable sees.
    ::_putenv_s(name.c_str(), value.c_str());
    ::SetEnvironmentVariableW(widened(name).c_str(), widened(value).c_str());
}

}  // namespace test_support
