#include "platform/answering_process.hpp"

#include <pthread.h>
#include <unistd.h>

namespace platform {
namespace {

// getpid() asks the kernel each time (glibc keeps no cache since 2.25), so
// a child sees its own number at once.
pid_t answering_process = 0;
pthread_t answering_thread{};

}  // namespace

void record_answering_process() noexcept {
    answering_process = ::getpid();
    answering_thread = ::pthread_self();
}

bool is_answering_process() noexcept { return answering_process == 0 || ::getpid() == answering_process; }

bool is_answering_thread() noexcept {
    return answering_process != 0 && ::pthread_equal(::pthread_self(), answering_thread) != 0;
}

void leave_if_forked_child() noexcept {
    if (!is_answering_process()) ::_exit(0);
}

}  // namespace platform
