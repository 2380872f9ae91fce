#pragma once
// Byte buffers that are wiped before their memory goes back to the heap.
// The scenario text and every decoded text pass through these, so the PIN
// written in a scenario leaves no copy behind in freed memory.

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace fake {

// memset that the compiler may not drop as a dead store. The fake module
// keeps its own (like its own names and hex) so that it shares no code with
// the helper it is used to test.
inline void wipe(void *data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// A byte buffer of fixed capacity, chosen up front, so that it never
// reallocates (a reallocation would free the old block unwiped). Its whole
// capacity is wiped when it is destroyed.
class ScrubbedBytes {
public:
    ScrubbedBytes() = default;
    explicit ScrubbedBytes(std::size_t capacity) { bytes_.reserve(capacity); }
    ScrubbedBytes(ScrubbedBytes &&other) noexcept : bytes_(std::move(other.bytes_)) {}
    ScrubbedBytes &operator=(ScrubbedBytes &&other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ScrubbedBytes(const ScrubbedBytes &) = delete;
    ScrubbedBytes &operator=(const ScrubbedBytes &) = delete;
    ~ScrubbedBytes() { clear(); }

    // Appends one byte; false (and nothing appended) when the capacity is full.
    bool push(unsigned char byte) {
        if (bytes_.size() == bytes_.capacity()) return false;
        bytes_.push_back(byte);
        return true;
    }
    // For filling the buffer in place (read()); the size becomes `size`,
    // which must not exceed the capacity.
    void resize_within_capacity(std::size_t size) {
        if (size <= bytes_.capacity()) bytes_.resize(size);
    }
    unsigned char *data() { return bytes_.data(); }
    const unsigned char *data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::size_t capacity() const { return bytes_.capacity(); }
    std::string_view view() const { return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()}; }
    // An ordinary copy, for texts that are not secret.
    std::vector<unsigned char> copy() const { return bytes_; }

    // Only what the vector holds may be written: its spare capacity is not
    // ours (libc++ under ASan marks it off-limits). Growing to the capacity
    // never reallocates and brings the spare bytes in, to be wiped too.
    void clear() noexcept {
        bytes_.resize(bytes_.capacity());
        wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace fake
