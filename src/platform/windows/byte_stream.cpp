#include "platform/byte_stream.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

// A single ReadFile or WriteFile may ask for no more than this.
constexpr std::size_t kLargestTransfer = 1u << 30;

// The descriptor's handle, straight from the C runtime's table: reads and
// writes go to the handle itself, so no text-mode translation and no lock of
// the runtime stands between them and the pipe (the crash handlers write
// through here too).
HANDLE handle_of(int fd) noexcept {
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // _get_osfhandle gives -2 for a standard descriptor with no handle.
    if (handle == INVALID_HANDLE_VALUE || handle == reinterpret_cast<HANDLE>(-2) || handle == nullptr)
        return INVALID_HANDLE_VALUE;
    return handle;
}

}  // namespace

std::size_t read_some(int fd, void *into, std::size_t size) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    const DWORD ask = static_cast<DWORD>(std::min(size, kLargestTransfer));
    DWORD got = 0;
    // ERROR_BROKEN_PIPE: the writer is gone. An empty read is the end too,
    // as the C runtime's _read takes it (Wine reports a pipe's end so).
    if (!::ReadFile(handle, into, ask, &got, nullptr)) return 0;
    return got;
}

std::size_t write_some(int fd, const void *bytes, std::size_t size) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    const DWORD ask = static_cast<DWORD>(std::min(size, kLargestTransfer));
    for (;;) {
        DWORD written = 0;
        // ERROR_BROKEN_PIPE or ERROR_NO_DATA: the reader has gone away.
        if (!::WriteFile(handle, bytes, ask, &written, nullptr)) return 0;
        if (written > 0) return written;
        // A non-blocking pipe that is full takes nothing: wait for room.
        ::Sleep(1);
    }
}

}  // namespace platform
