#include "platform/answering_process.hpp"

#include <windows.h>

namespace platform {
namespace {

DWORD answering_thread = 0;

}  // namespace

// Windows processes do not fork: the process is always the one that
// answers.
void record_answering_process() noexcept { answering_thread = ::GetCurrentThreadId(); }

bool is_answering_process() noexcept { return true; }

bool is_answering_thread() noexcept { return answering_thread != 0 && ::GetCurrentThreadId() == answering_thread; }

void leave_if_forked_child() noexcept {}

}  // namespace platform
