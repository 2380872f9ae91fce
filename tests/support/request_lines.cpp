#include "support/request_lines.hpp"

#include <fstream>
#include <stdexcept>

namespace test_support {

std::string decode_request_line(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) throw std::invalid_argument("a line ends in $");
        switch (text[i]) {
            case '$': bytes += '$'; break;
            case 't': bytes += '\t'; break;
            case 'r': bytes += '\r'; break;
            case 'n': bytes += '\n'; break;
            case '0': bytes += '\0'; break;
            case 'x':
                bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            default: {
                // $N*(text): the text N times.
                const std::size_t star = text.find("*(", i);
                const std::size_t close = text.find(')', star);
                if (star == std::string_view::npos || close == std::string_view::npos)
                    throw std::invalid_argument("unknown escape in " + std::string(text));
                const int count = std::stoi(std::string(text.substr(i, star - i)));
                const std::string piece = decode_request_line(text.substr(star + 2, close - star - 2));
                for (int n = 0; n < count; ++n) bytes += piece;
                i = close;
            }
        }
    }
    return bytes;
}

std::vector<RequestLineCase> request_line_cases() {
    std::ifstream file(std::string(TEST_DATA_DIR) + "/request-lines.txt", std::ios::binary);
    if (!file) throw std::runtime_error("request-lines.txt not found");
    std::vector<RequestLineCase> cases;
    std::string text;
    for (int number = 1; std::getline(file, text); ++number) {
        if (text.empty() || text[0] == '#') continue;
        const std::size_t first_tab = text.find('\t');
        const std::size_t second_tab = text.find('\t', first_tab + 1);
        const std::string verdict = text.substr(0, first_tab);
        if (verdict != "accept" && verdict != "reject") throw std::runtime_error("line " + std::to_string(number));
        RequestLineCase c{number, verdict == "accept", {}, {}};
        c.line = decode_request_line(std::string_view(text).substr(first_tab + 1, second_tab - first_tab - 1));
        if (c.accepted) c.request = text.substr(second_tab + 1);
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace test_support
