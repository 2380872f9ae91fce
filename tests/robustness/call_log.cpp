/*
 * Turns a text log of PKCS#11 calls into records and checks how sessions are used across them. A
 * line holds the function name and NAME=VALUE arguments, then " -> ", the return value and
 * NAME=VALUE outputs. parse_call_log() keeps each line whole, and the LoggedCall accessors search
 * it on demand; session_faults() relies on them and on the records being in log order.
 */
#include "call_log.hpp"

#include <map>
#include <set>

namespace robustness {
namespace {

// "NAME=VALUE" among the blank-separated words of `part`.
std::optional<std::string> word_value(std::string_view part, std::string_view name) {
    std::size_t start = 0;
    while (start < part.size()) {
        std::size_t end = part.find(' ', start);
        if (end == std::string_view::npos) end = part.size();
        const std::string_view word = part.substr(start, end - start);
        // The length test comes first, so word[name.size()] stays in range. Asked for "session",
        // "session=7" gives "7", "session=" an empty string, and "sessions=7" no match.
        if (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == '=')
            return std::string(word.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// Without an arrow find() gives npos, and the whole line counts as arguments.
std::string_view before_arrow(std::string_view line) { return line.substr(0, line.find(" -> ")); }

std::string_view after_arrow(std::string_view line) {
    const std::size_t arrow = line.find(" -> ");
    return arrow == std::string_view::npos ? std::string_view{} : line.substr(arrow + 4);
}

}  // namespace

std::optional<std::string> LoggedCall::argument(std::string_view name) const {
    return word_value(before_arrow(line), name);
}

std::optional<std::string> LoggedCall::output(std::string_view name) const {
    return word_value(after_arrow(line), name);
}

// For "C_Login session=7 -> CKR_OK" this is "CKR_OK"; without an arrow it is empty.
std::string LoggedCall::return_value() const {
    const std::string_view after = after_arrow(line);
    return std::string(after.substr(0, after.find(' ')));
}

std::vector<LoggedCall> parse_call_log(const std::vector<std::string> &lines) {
    std::vector<LoggedCall> calls;
    std::map<std::string, unsigned long> counts;
    for (const std::string &line : lines) {
        if (line.empty()) continue;
        LoggedCall call;
        call.function = line.substr(0, line.find(' '));
        call.line = line;
        // Numbers count from 1 for each function separately: C_Sign, C_Login, C_Sign get 1, 1, 2.
        call.number = ++counts[call.function];
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::string> function_names(const std::vector<LoggedCall> &calls) {
    std::vector<std::string> names;
    for (const LoggedCall &call : calls) names.push_back(call.function);
    return names;
}

std::vector<std::string> session_faults(const std::vector<LoggedCall> &calls) {
    std::vector<std::string> faults;
    std::set<std::string> open, closed;
    for (const LoggedCall &call : calls) {
        if (call.function == "C_OpenSession") {
            // The handle is an output here, so it is read from behind the arrow; an open that
            // logged none adds nothing to track.
            if (const auto session = call.output("session")) open.insert(*session);
            continue;
        }
        const auto session = call.argument("session");
        if (!session) continue;
        // Checked before the close below is recorded, so a second close of the same session is
        // reported as a use after its close.
        if (closed.count(*session)) faults.push_back("session " + *session + " used after its close: " + call.line);
        else if (!open.count(*session)) faults.push_back("session " + *session + " never opened: " + call.line);
        if (call.function == "C_CloseSession") {
            open.erase(*session);
            closed.insert(*session);
        }
    }
    // Whatever is left was opened without a logged close; these faults come last, in the set's
    // string order.
    for (const std::string &session : open) faults.push_back("session " + session + " never closed");
    return faults;
}

}  // namespace robustness
