#include "tokens/secret_buffer.hpp"

#include <cstring>
#include <new>

namespace tokens {

void secure_wipe(void *data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, 0, size);
    // The empty asm takes the pointer and clobbers memory, so the compiler
    // must assume the zeros are read and cannot remove the memset.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

SecretBuffer::SecretBuffer(std::size_t capacity)
    : data_(capacity == 0 ? nullptr : new unsigned char[capacity]()), capacity_(capacity) {}

SecretBuffer SecretBuffer::copy_of(std::string_view bytes) {
    SecretBuffer buffer(bytes.size());
    buffer.append(bytes.data(), bytes.size());
    return buffer;
}

SecretBuffer::SecretBuffer(SecretBuffer &&other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
}

SecretBuffer &SecretBuffer::operator=(SecretBuffer &&other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

std::size_t SecretBuffer::append(const void *bytes, std::size_t count) noexcept {
    const std::size_t room = capacity_ - size_;
    const std::size_t taken = count < room ? count : room;
    if (taken != 0) std::memcpy(data_ + size_, bytes, taken);
    size_ += taken;
    return taken;
}

void SecretBuffer::truncate(std::size_t size) noexcept {
    if (size >= size_) return;
    secure_wipe(data_ + size, size_ - size);
    size_ = size;
}

void SecretBuffer::release() noexcept {
    secure_wipe(data_, capacity_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace tokens
