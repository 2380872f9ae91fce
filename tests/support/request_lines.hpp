#pragma once
// The request lines of the parser's tests, from tests/data/request-lines.txt
// (the file says how a line is written), which the request schema check and
// the fuzz seeds read as well.

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct RequestLineCase {
    int file_line;         // where the case is written, for messages
    bool accepted;
    std::string line;      // the bytes, escapes resolved
    std::string request;   // accepted only: the request as a JSON array
};

std::vector<RequestLineCase> request_line_cases();

// The bytes a line of the file stands for.
std::string decode_request_line(std::string_view text);

}  // namespace test_support
