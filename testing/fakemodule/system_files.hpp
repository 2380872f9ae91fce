#pragma once
// The file system as the fake module uses it: scenario and key files read
// whole, the call log appended to, and the shape of paths. One
// implementation per system: system_files_posix.cpp, system_files_windows.cpp.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fake {

// A file open for reading, closed by its destructor.
class InputFile {
public:
    // The open file, or the system's text for why it cannot be opened.
    static std::variant<InputFile, std::string> open(const std::string &path);
    InputFile(InputFile &&other) noexcept : native_(other.native_) { other.native_ = kClosed; }
    InputFile &operator=(InputFile &&) = delete;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();

    // The size the system reports; 0 when it reports none.
    std::size_t size_hint() const;
    // How many bytes went into `buffer` (0 at the end of the file), or the
    // system's text for the error.
    std::variant<std::size_t, std::string> read(unsigned char *buffer, std::size_t size);

private:
    static constexpr std::intptr_t kClosed = -1;
    explicit InputFile(std::intptr_t native) : native_(native) {}
    std::intptr_t native_;  // a descriptor, or a HANDLE on Windows
};

// Appends `bytes` to the file at `path`, created when missing, with one
// write in append mode, so that processes sharing the file never
// interleave within it. The bytes go out as they are (no line-end
// translation). Errors are dropped: the log must never change a result.
void append_to_file(const std::string &path, std::string_view bytes);

// A count that the processes using the file at `path` share: opens the file
// (created, holding 0, when missing), takes an exclusive lock on it (flock,
// LockFileEx) so that no other process reads or changes it meanwhile, reads
// the decimal count, lets `change` alter it, writes it back when it
// changed, and lets go. The system's text when the file cannot be used.
std::optional<std::string> update_shared_count(const std::string &path,
                                               const std::function<void(unsigned long &)> &change);

// The shared count's step, alike on every system: reads the decimal count
// from the file's `text` (an empty file counts 0), lets `change` alter it,
// and gives the text to write back ("N\n"), or nothing when the file
// already holds the count as it stands.
inline std::optional<std::string> changed_count_text(std::string_view text,
                                                     const std::function<void(unsigned long &)> &change) {
    unsigned long count = 0;
    std::from_chars(text.data(), text.data() + text.size(), count);
    const unsigned long before = count;
    change(count);
    if (count == before && !text.empty()) return std::nullopt;
    return std::to_string(count) + "\n";
}

// True for a path that does not depend on a base directory.
bool is_absolute_path(std::string_view path);
// The directory part of `path`: "." when it has none.
std::string directory_of(const std::string &path);

}  // namespace fake
