// Micro-benchmarks of the helper's own work between the PKCS#11 calls:
// parsing the largest request line, encoding a large token list, Base64 and
// SHA-256 (beside OpenSSL's, for reference only).

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/request.hpp"
#include "protocol/response.hpp"
#include "common/base64.hpp"
#include "common/sha256.hpp"

namespace {

// The same seed gives the same bytes on each run, because the standard fixes the output of
// mt19937; runs therefore measure the same input.
std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    for (auto &byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

// A sign request of exactly 65 535 bytes, the longest line the helper
// accepts, almost all of it the Base64 `data`.
std::string longest_sign_request() {
    const std::string head =
        R"({"op":"sign","module":"/usr/lib/softhsm/libsofthsm2.so","serial":"0123456789abcdef","label":"bench",)"
        R"("cert":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
        R"("mechanism":"rsa","pin":true,"data":")";
    const std::string tail = "\"}";
    // Rounds down to whole Base64 groups of 4 characters, each made from 3 bytes, so the encoding
    // needs no padding. If head and tail took 300 bytes, 65235 would become 65232 characters from
    // 48924 random bytes.
    const std::size_t data_length = (65535 - head.size() - tail.size()) / 4 * 4;
    std::string line = head + common::base64_encode(random_bytes(data_length / 4 * 3, 1)) + tail;
    // Fills the 0 to 3 bytes lost in that rounding, which brings the line to exactly 65535 bytes.
    line.insert(line.size() - 1, 65535 - line.size(), ' ');  // trailing blanks before '}' are whitespace
    return line;
}

void BM_ParseRequest64KiB(benchmark::State &state) {
    const std::string line = longest_sign_request();
    // Checked once before timing: a line of the wrong length or one the parser rejects would
    // otherwise measure an error path. After SkipWithError the loop below does not run.
    if (line.size() != 65535 || !protocol::parse_request(line)) state.SkipWithError("bad request line");
    for (auto _ : state) benchmark::DoNotOptimize(protocol::parse_request(line));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseRequest64KiB);

// One token with `count` certificates of `der_size` bytes each.
protocol::Response token_list(std::size_t count, std::size_t der_size) {
    tokens::TokenEntry token{"bench", "0123456789abcdef", "SoftHSM project", "SoftHSM v2", false, true, {}};
    // Using the index as the seed gives each certificate its own bytes, and the flag alternates
    // between true and false.
    for (std::size_t i = 0; i < count; ++i)
        token.certificates.push_back(
            tokens::CertificateEntry{common::base64_encode(random_bytes(der_size, static_cast<std::uint32_t>(i))),
                                     i % 2 == 0});
    return protocol::TokenList{{std::move(token)}};
}

void BM_EncodeResponse1000Certificates(benchmark::State &state) {
    // Built outside the loop, so only the encoding is timed.
    const protocol::Response response = token_list(1000, static_cast<std::size_t>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = protocol::encode_response(response);
        // Kept outside the loop for the counters below; each iteration encodes the same response,
        // so the last size holds for all of them.
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["response_bytes"] = static_cast<double>(size);
}
// 470 bytes: the P-256 certificates of the bench store; 1 200: a typical
// RSA-2048 smart-card certificate.
BENCHMARK(BM_EncodeResponse1000Certificates)->Arg(470)->Arg(1200);

void BM_Base64Decode48KiB(benchmark::State &state) {
    const std::string text = common::base64_encode(random_bytes(48 * 1024, 2));
    for (auto _ : state) benchmark::DoNotOptimize(common::base64_decode(text));
    // Counts the Base64 text, not the decoded bytes: 49152 bytes become 65536 characters. The
    // encoder below counts its raw input instead, so the two rates have different bases.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode48KiB);

void BM_Base64Encode48KiB(benchmark::State &state) {
    const auto bytes = random_bytes(48 * 1024, 3);
    for (auto _ : state) benchmark::DoNotOptimize(common::base64_encode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode48KiB);

void BM_Sha256Ours(benchmark::State &state) {
    const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)), 4);
    for (auto _ : state) benchmark::DoNotOptimize(common::sha256(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Padding adds a block to each of these sizes: 64 bytes take 2 compression rounds of 64 bytes,
// 1024 take 17 and 65536 take 1025, so the smallest size shows that overhead most.
BENCHMARK(BM_Sha256Ours)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_Sha256OpenSsl(benchmark::State &state) {
    // Same seed and sizes as BM_Sha256Ours, so both hash identical input.
    const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)), 4);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(bytes.data(), bytes.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
