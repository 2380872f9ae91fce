#include "tokens/token_text.hpp"

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"

namespace tokens {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string decode_token_text(const unsigned char *bytes, std::size_t size) {
    const std::vector<char32_t> code_points = common::decode_utf8(bytes, size);
    const auto begin = std::find_if_not(code_points.begin(), code_points.end(), is_white_space);
    const auto end = std::find_if_not(code_points.rbegin(), std::make_reverse_iterator(begin), is_white_space).base();

    std::string text;
    text.reserve(size);
    for (auto it = begin; it != end; ++it) common::append_utf8(text, *it);
    return text;
}


}  // namespace tokens
