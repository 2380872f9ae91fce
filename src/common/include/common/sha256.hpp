#pragma once
// SHA-256 as FIPS 180-4 defines it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace common {

class Sha256 {
public:
    Sha256();

    void update(const unsigned char *data, std::size_t size);
    // The digest of everything given to update. Call it once; the object
    // is spent afterwards.
    std::array<unsigned char, 32> finish();

private:
    void compress(const unsigned char *block);

    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

std::array<unsigned char, 32> sha256(const unsigned char *data, std::size_t size);

}  // namespace common
