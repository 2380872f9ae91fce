#pragma once
// Memory for secrets (the input lines, the PIN), in whole pages that hold
// nothing else, so that what the system offers per page can be asked for:
// locked in memory (never written to swap), left out of core files, and
// zeroed (or left out) in a child forked from the process. What the system
// refuses (a low RLIMIT_MEMLOCK, a kernel without the advice) is done
// without: the pages are still handed out, wiped on release as any secret.
//
// POSIX: mmap, mlock, MADV_DONTDUMP and MADV_WIPEONFORK on Linux,
// minherit elsewhere where the system has it. Windows: VirtualAlloc and
// VirtualLock; a Windows process has no fork and no core file.

#include <cstddef>

namespace platform {

// `size` (from 1) zeroed bytes at the start of pages of their own, or
// nullptr when no memory could be had.
void *allocate_secret_pages(std::size_t size) noexcept;

// Gives back what allocate_secret_pages(size) returned, with the same
// size. The caller has wiped it; unlocked and unmapped here.
void release_secret_pages(void *data, std::size_t size) noexcept;

}  // namespace platform
