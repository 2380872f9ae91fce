// The token texts of CK_TOKEN_INFO (a 32-byte and a 16-byte field, as label
// and serialNumber) through decode_token_text: the result is valid UTF-8,
// neither starts nor ends with a White_Space character, and equals what the
// naive model makes of the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text_model.hpp"
#include "tokens/token_text.hpp"

namespace {

void require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "token text: %s\n", what);
    std::abort();
}

std::string model_token_text(std::string_view field) {
    std::vector<char32_t> code_points = fuzz_model::decode_replacing(field);
    std::size_t begin = 0, end = code_points.size();
    while (begin < end && fuzz_model::is_white_space(code_points[begin])) ++begin;
    while (end > begin && fuzz_model::is_white_space(code_points[end - 1])) --end;
    return fuzz_model::encode_utf8(std::vector<char32_t>(code_points.begin() + begin, code_points.begin() + end));
}

void check_field(std::string_view field) {
    const std::string text =
        tokens::decode_token_text(reinterpret_cast<const unsigned char *>(field.data()), field.size());
    require(fuzz_model::is_valid_utf8(text), "result is not valid UTF-8");
    const std::vector<char32_t> code_points = fuzz_model::decode_replacing(text);
    if (!code_points.empty()) {
        require(!fuzz_model::is_white_space(code_points.front()), "result starts with white space");
        require(!fuzz_model::is_white_space(code_points.back()), "result ends with white space");
    }
    require(text == model_token_text(field), "result differs from the model");
}

// A field as a token fills it: the input's bytes, blank-padded to its size.
std::string field_of(const std::uint8_t *data, std::size_t size, std::size_t offset, std::size_t length) {
    std::string field(length, ' ');
    for (std::size_t i = 0; i < length && offset + i < size; ++i) field[i] = static_cast<char>(data[offset + i]);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    check_field(field_of(data, size, 0, 32));   // label, manufacturerID
    check_field(field_of(data, size, 32, 16));  // model, serialNumber
    return 0;
}
