// The whole run of the helper on arbitrary standard input: read_line,
// parse_request, the dispatch into the token services and the response,
// through protocol::run() itself on descriptors 0 and 1. No module can be
// loaded (dlopen is wrapped at link time to fail), so every answer must be
// a failure made before a module does anything, or the helper's version:
// exactly one line, that an independent JSON parser reads as one of the
// response kinds, a failure with the code bad_request or module and the
// last-try flag false. Whether the failure is "no request" is also checked
// against a model of the line rule, and a version answer against the
// independent parser's reading of the request line.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/dispatcher.hpp"
#include "text_model.hpp"

// The loader as the fuzz target sees it (-Wl,--wrap=dlopen,--wrap=dlerror):
// whatever path a request names, nothing is loaded and no module code runs.
extern "C" void *__wrap_dlopen(const char *, int) { return nullptr; }
extern "C" char *__wrap_dlerror() {
    static char message[] = "no library can be loaded while fuzzing";
    return message;
}

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kRequestLineLimit = 65536;

void require(bool condition, const char *what, std::string_view output = {}) {
    if (condition) return;
    std::fprintf(stderr, "request path: %s\noutput: %.*s\n", what, static_cast<int>(output.size()),
                 output.data());
    std::abort();
}

void check(int result, const char *what) {
    if (result < 0) {
        std::perror(what);
        std::abort();
    }
}

// In-memory files that stand in for the host's pipes; descriptor 1 of the
// fuzzer itself is kept aside and put back after each run.
struct Streams {
    int input = -1;
    int output = -1;
    int saved_stdout = -1;
};

Streams &streams() {
    static Streams s = [] {
        Streams made;
        made.input = ::memfd_create("fuzz-stdin", 0);
        made.output = ::memfd_create("fuzz-stdout", 0);
        made.saved_stdout = ::dup(1);
        check(made.input, "memfd_create");
        check(made.output, "memfd_create");
        check(made.saved_stdout, "dup");
        return made;
    }();
    return s;
}

std::string run_on(std::string_view input, protocol::ExitStatus &status) {
    Streams &s = streams();
    check(::ftruncate(s.input, 0), "ftruncate");
    if (!input.empty()) check(static_cast<int>(::pwrite(s.input, input.data(), input.size(), 0)), "pwrite");
    check(static_cast<int>(::lseek(s.input, 0, SEEK_SET)), "lseek");
    check(::dup2(s.input, 0), "dup2");
    check(::ftruncate(s.output, 0), "ftruncate");
    check(static_cast<int>(::lseek(s.output, 0, SEEK_SET)), "lseek");
    check(::dup2(s.output, 1), "dup2");

    status = protocol::run();

    check(::dup2(s.saved_stdout, 1), "dup2");
    const off_t size = ::lseek(s.output, 0, SEEK_END);
    check(static_cast<int>(size), "lseek");
    std::string output(static_cast<std::size_t>(size), '\0');
    if (size > 0) check(static_cast<int>(::pread(s.output, output.data(), output.size(), 0)), "pread");
    return output;
}

// "no request" exactly when the first line is not complete within the limit
// or is not UTF-8.
bool model_says_no_request(std::string_view input) {
    const std::size_t line_feed = input.substr(0, kRequestLineLimit).find('\n');
    if (line_feed == std::string_view::npos) return true;
    return !fuzz_model::is_valid_utf8(input.substr(0, line_feed + 1));
}

// Whether the independent parser reads the request line as a version
// request: {"op":"version",...} or ["version"]. It keeps repeated keys and
// knows none of the helper's own grammar limits, so it is asked only about
// lines the helper answered with its version.
bool reads_as_version_request(std::string_view input) {
    const std::string_view line = input.substr(0, input.find('\n'));
    const json request = json::parse(line, nullptr, false);
    if (request.is_array()) return request.size() == 1 && request[0] == "version";
    return request.is_object() && request.contains("op") && request["op"] == "version";
}

bool is_one_of(const std::string &text, std::initializer_list<const char *> texts) {
    for (const char *t : texts)
        if (text == t) return true;
    return false;
}

void check_failure(const json &failed, std::string_view input, std::string_view output) {
    require(failed.is_object() && failed.size() == 3, "failure is not an object of three keys", output);
    auto key = failed.begin();
    require(key.key() == "code" && key->is_string(), "first key is not the code", output);
    ++key;
    require(key.key() == "last_try" && key->is_boolean(), "second key is not last_try", output);
    ++key;
    require(key.key() == "text" && key->is_string(), "third key is not the text", output);

    const std::string code = failed["code"];
    const std::string text = failed["text"];
    require(!failed["last_try"].get<bool>(), "last_try without a module", output);
    require(code == "bad_request" || code == "module", "a code that needs a module", output);
    if (code == "bad_request")
        require(is_one_of(text, {"no request", "unreadable request", "unreadable data",
                                 "rsa-pss data must be a SHA-256, SHA-384 or SHA-512 hash", "no PIN line"}),
                "unknown bad_request text", output);
    require((text == "no request") == model_says_no_request(input), "\"no request\" disagrees with the line rule",
            output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    protocol::ExitStatus status{};
    const std::string output = run_on(input, status);

    require(status == protocol::ExitStatus::response_written, "exit status is not 0", output);
    require(!output.empty() && output.back() == '\n' && output.find('\n') == output.size() - 1,
            "output is not exactly one line", output);
    const std::string_view line(output.data(), output.size() - 1);
    const json response = json::parse(line, nullptr, false);
    require(!response.is_discarded(), "output is not JSON", output);
    require(response.is_object() && response.size() == 1, "response is not an object of one key", output);

    const std::string kind = response.begin().key();
    if (kind == "tokens") {
        require(response["tokens"].is_array(), "token list is not an array", output);
        require(false, "a token list without a loadable module", output);
    } else if (kind == "signature") {
        require(response["signature"].is_string(), "signature is not a string", output);
        require(false, "a signature without a loadable module", output);
    } else if (kind == "version") {
        require(response["version"] == P11BRIDGE_PROJECT_VERSION, "not the project's version", output);
        require(reads_as_version_request(input), "a version answer to another request", output);
    } else {
        require(kind == "failed", "unknown response kind", output);
        check_failure(response["failed"], input, output);
    }
    return 0;
}
