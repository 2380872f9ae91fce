#pragma once
// The fake module's call log, read back as calls: the function, its
// arguments and outputs by name, and the number of the call among the calls
// of the same function (what a scenario's `fail C_Name call=N` counts).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace robustness {

struct LoggedCall {
    std::string function;  // "C_Login"
    std::string line;      // the whole log line
    unsigned long number = 0;  // 1 for the first call of this function, ...

    // The value of an argument (before "->") or an output (after it), if given.
    std::optional<std::string> argument(std::string_view name) const;
    std::optional<std::string> output(std::string_view name) const;
    // The return value as logged ("CKR_OK", "0x80000001").
    std::string return_value() const;
};

std::vector<LoggedCall> parse_call_log(const std::vector<std::string> &lines);

// The function names, in order.
std::vector<std::string> function_names(const std::vector<LoggedCall> &calls);

// Sessions that were not opened and closed exactly once, or used after
// their close; empty when every session was handled as it must be.
std::vector<std::string> session_faults(const std::vector<LoggedCall> &calls);

}  // namespace robustness
