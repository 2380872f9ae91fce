// The helper as the host runs it: what goes in on stdin, the one line that
// comes out, the exit status, and silence on stderr.

#include <string>

#include <gtest/gtest.h>

#include "support/helper_process.hpp"

namespace {

using test_support::expect_clean_exit;
using test_support::HelperOptions;
using test_support::HelperRun;
using test_support::response_line;
using test_support::run_helper;
using test_support::StdoutMode;

const std::string kNoRequest = R"({"failed":{"code":"bad_request","last_try":false,"text":"no request"}})";
const std::string kUnreadableRequest =
    R"({"failed":{"code":"bad_request","last_try":false,"text":"unreadable request"}})";

struct InputCase {
    std::string name;
    std::string input;
    std::string response;
};

template <std::size_t N>
void expect_answers(const InputCase (&cases)[N]) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HelperRun run = run_helper(c.input);
        EXPECT_EQ(response_line(run), c.response);
        expect_clean_exit(run, 0);
    }
}

TEST(ProtocolProcess, InputsThatFailBeforeAnyModule) {
    const InputCase cases[] = {
        {"empty input", "", kNoRequest},
        {"line without its line feed", R"({"op":"tokens","module":"/a"})", kNoRequest},
        {"65 536 bytes and a line feed", std::string(65536, ' ') + "\n", kNoRequest},
        {"bytes that are not UTF-8", "{\"op\":\"tokens\",\"module\":\"/\xFF\"}\n", kNoRequest},
        {"only a line feed", "\n", kUnreadableRequest},
        {"malformed request", "{\"op\":\"tokens\",\"module\":\"/a\"\n", kUnreadableRequest},
        {"object without op", "{\"module\":\"/a\"}\n", kUnreadableRequest},
        {"tokens without module", "{\"op\":\"tokens\"}\n", kUnreadableRequest},
        {"more lines after a malformed request", "{}\n{\"op\":\"tokens\",\"module\":\"/a\"}\n1234\n",
         kUnreadableRequest},
        {"longest line, malformed", std::string(65535, '[') + "\n", kUnreadableRequest},
    };
    expect_answers(cases);
}

TEST(ProtocolProcess, VersionIsTheProjectVersionInBothForms) {
    const std::string version = R"({"version":")" P11BRIDGE_PROJECT_VERSION R"("})";
    const InputCase cases[] = {
        {"object", "{\"op\":\"version\"}\n", version},
        {"positional", "[\"version\"]\n", version},
        // Other keys are ignored: no module is named, so none is loaded.
        {"with other keys", R"({"module":"/nowhere/p11.so","op":"version","pin":true})" "\n", version},
        {"followed by more lines", "[\"version\"]\n1234\n[\"tokens\",\"/a\"]\n", version},
        {"an element after the op", "[\"version\",\"/a\"]\n", kUnreadableRequest},
        {"op twice", R"({"op":"version","op":"version"})" "\n", kUnreadableRequest},
        {"op in capitals", R"({"op":"VERSION"})" "\n", kUnreadableRequest},
        {"the key alone", R"({"version":null})" "\n", kUnreadableRequest},
        {"a bare string", "\"version\"\n", kUnreadableRequest},
        {"no line feed", "[\"version\"]", kNoRequest},
    };
    expect_answers(cases);
}

TEST(ProtocolProcess, EndlessInputWithoutLineFeedIsCutShort) {
    // The helper stops after one line's limit instead of reading on.
    const std::string input(8 * 1024 * 1024, 'a');
    const HelperRun run = run_helper(input);
    EXPECT_EQ(response_line(run), kNoRequest);
    expect_clean_exit(run, 0);
    EXPECT_LT(run.input_written, input.size());
}

TEST(ProtocolProcess, LinesAfterTheRequestAreLeftUnread) {
    // Requests that fail before a module is loaded, so the answer does not
    // depend on any module; the lines after them must not change it.
    const std::string requests[] = {
        R"({"op":"tokens","module":"relative/p11.so"})",
        R"({"op":"sign","module":"relative/p11.so","serial":"S","label":"L","cert":"ab","mechanism":"rsa","data":"","pin":false})",
        // 31 bytes are no hash that rsa-pss takes: refused before the PIN line.
        R"({"op":"sign","module":"/m.so","serial":"S","label":"L","cert":"ab","mechanism":"rsa-pss","data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==","pin":true})",
    };
    for (const auto &request : requests) {
        SCOPED_TRACE(request);
        const HelperRun alone = run_helper(request + "\n");
        const HelperRun followed = run_helper(request + "\n123456\n" + request + "\n");
        expect_clean_exit(alone, 0);
        expect_clean_exit(followed, 0);
        EXPECT_EQ(response_line(followed), response_line(alone));
    }
}

// A standard descriptor closed or not open at all: the helper still ends by
// itself, silently, with the status a host can tell apart.
TEST(ProtocolProcess, StandardDescriptorsClosedOrNotOpen) {
    struct Case {
        std::string name;
        StdoutMode stdout_mode;
        bool stdin_open, stderr_open;
        std::string input;
        std::string out;  // all that reaches standard output (empty when it is not open)
        int status;
    };
    const Case cases[] = {
        {"stdout a closed pipe", StdoutMode::ClosedPipe, true, true, "\n", "", 1},
        {"stdout not open", StdoutMode::NotOpen, true, true, "\n", "", 0},
        {"stdin not open", StdoutMode::Pipe, false, true, "", kNoRequest + "\n", 0},
        {"stderr not open", StdoutMode::Pipe, true, false, "{}\n", kUnreadableRequest + "\n", 0},
        {"none open", StdoutMode::NotOpen, false, false, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HelperOptions options;
        options.stdout_mode = c.stdout_mode;
        options.stdin_open = c.stdin_open;
        options.stderr_open = c.stderr_open;
        const HelperRun run = run_helper(c.input, options);
        // Nothing can be read from a pipe whose reading end is closed.
        if (c.stdout_mode != StdoutMode::ClosedPipe) {
            EXPECT_EQ(run.out, c.out);
        }
        expect_clean_exit(run, c.status);
    }
}

}  // namespace
