/*
 * Checks SHA-256 both as one call over a whole buffer and as an object fed in pieces, which have
 * to agree whatever the cuts. Published examples give fixed digests; where OpenSSL is there, it is
 * the reference for random input at many lengths. Those lengths crowd around the places where the
 * padding moves into another block and where a block is exactly full. Each streamed check makes a
 * new hash object, updates it in order and finishes it once.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>
#if P11BRIDGE_TESTS_HAVE_OPENSSL
#include <openssl/sha.h>
#endif

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace common {
namespace {

std::string hex(const std::array<unsigned char, 32> &digest) {
    return test_support::hex_of(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string hash_text(std::string_view text) {
    return hex(sha256(reinterpret_cast<const unsigned char *>(text.data()), text.size()));
}

// OpenSSL's SHA-256, the reference for inputs of every length.
#if P11BRIDGE_TESTS_HAVE_OPENSSL
std::array<unsigned char, 32> openssl_sha256(const std::vector<unsigned char> &bytes) {
    std::array<unsigned char, 32> digest;
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::vector<unsigned char> random_bytes(std::mt19937 &random, std::size_t size) {
    // The distribution is over int because the standard does not allow it over character types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> bytes(size);
    for (auto &b : bytes) b = static_cast<unsigned char>(byte(random));
    return bytes;
}
#endif

TEST(Sha256, NistExamples) {
    EXPECT_EQ(hash_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: one too many for the padding to fit in the same block, so a second block is
    // hashed.
    EXPECT_EQ(hash_text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hash_text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                        "lmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

TEST(Sha256, OneMillionA) {
    const std::string a(1000000, 'a');
    EXPECT_EQ(hash_text(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // The same, fed in pieces that straddle block boundaries.
    Sha256 hash;
    const auto *data = reinterpret_cast<const unsigned char *>(a.data());
    for (std::size_t done = 0; done < a.size();) {
        // 997 is 15 * 64 + 37, so the part-filled block left over differs from one update to the
        // next. The last of the 1004 pieces has 9 bytes.
        const std::size_t piece = std::min<std::size_t>(997, a.size() - done);
        hash.update(data + done, piece);
        done += piece;
    }
    EXPECT_EQ(hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Without OpenSSL (the Windows build) the standard's examples above are the
// check.
#if P11BRIDGE_TESTS_HAVE_OPENSSL
std::vector<std::size_t> lengths_to_check() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1000; ++n) lengths.push_back(n);
    // Where the padding no longer fits the last block, after many blocks too.
    for (std::size_t whole_blocks : {15, 999}) {
        // Padding takes at least 9 bytes, one marker and eight for the length: a rest of 55 just
        // fills the block, 56 needs another. With 15 whole blocks the lengths run from 1014 to
        // 1026, past the range above.
        for (std::size_t rest = 54; rest <= 66; ++rest) lengths.push_back(64 * whole_blocks + rest);
    }
    return lengths;
}

TEST(Sha256, MatchesOpenSslOneShot) {
    std::mt19937 random(256);
    for (std::size_t size : lengths_to_check()) {
        const std::vector<unsigned char> bytes = random_bytes(random, size);
        EXPECT_EQ(sha256(bytes.data(), bytes.size()), openssl_sha256(bytes)) << size;
    }
}

TEST(Sha256, MatchesOpenSslFedInRandomPieces) {
    std::mt19937 random(65);
    for (std::size_t size : lengths_to_check()) {
        const std::vector<unsigned char> bytes = random_bytes(random, size);
        // Pieces of 0 to 130 bytes: empty updates, sub-block, whole and over-block pieces.
        std::uniform_int_distribution<std::size_t> piece_size(0, 130);
        Sha256 hash;
        for (std::size_t done = 0; done < size;) {
            // A piece of 0 leaves done where it is, so the loop goes round again with a new draw;
            // the minimum keeps the last piece inside the buffer.
            const std::size_t piece = std::min(piece_size(random), size - done);
            hash.update(bytes.data() + done, piece);
            done += piece;
        }
        EXPECT_EQ(hash.finish(), openssl_sha256(bytes)) << size;
    }
}

TEST(Sha256, MatchesOpenSslFedByteByByte) {
    std::mt19937 random(1);
    // Both sides of the padding limit (55 and 56) and of the full block (63 to 65), then the same
    // limits one block later: 119 is 64 + 55.
    for (std::size_t size : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
        const std::vector<unsigned char> bytes = random_bytes(random, size);
        Sha256 hash;
        for (unsigned char byte : bytes) hash.update(&byte, 1);
        EXPECT_EQ(hash.finish(), openssl_sha256(bytes)) << size;
    }
}
#endif

}  // namespace
}  // namespace common
