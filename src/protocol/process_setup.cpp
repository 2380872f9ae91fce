#include "protocol/process_setup.hpp"

#include "platform/process_hygiene.hpp"
#include "protocol/containment.hpp"

namespace protocol {

void prepare_process() noexcept {
    platform::ignore_broken_pipe_signal();
    platform::park_missing_standard_descriptors();
    platform::use_binary_standard_streams();
    const int response = platform::isolate_response_channel();
    platform::disable_crash_dumps();
    contain_module_failures(response);
}

}  // namespace protocol
