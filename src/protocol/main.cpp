// p11bridge: one request in on standard input, one response line out.

#include "protocol/dispatcher.hpp"
#include "protocol/process_setup.hpp"

int main() {
    protocol::prepare_process();
    try {
        return static_cast<int>(protocol::run());
    } catch (...) {
        return static_cast<int>(protocol::report_unexpected_failure());
    }
}
