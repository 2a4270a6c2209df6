/*
 * Holds secret bytes in a heap buffer that wipe zeroes before freeing it, and both move-assignment
 * and destruction call wipe; an atomically stored observer sees each zeroed buffer just before its
 * release.
 */
#include "base/secret.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace pellary {
namespace {

std::atomic<Secret::ReleaseObserver> release_observer{nullptr};

} // namespace

void secure_zero(void* data, std::size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The value-initialised buffer is one byte longer than the data, so a NUL always follows the data
// and even an empty input holds a buffer.
Secret::Secret(std::string_view bytes)
    : data_(std::make_unique<char[]>(bytes.size() + 1)), size_(bytes.size()) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
}

Secret Secret::take(std::string& source) {
    Secret secret(source);
    secure_zero(source);
    return secret;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // The old bytes are zeroed before they are replaced; without the self-check, a secret
        // would wipe the bytes it is taking.
        wipe();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Secret::wipe() {
    if (!data_) {
        return;
    }
    secure_zero(data_.get(), size_);
    if (ReleaseObserver observer = release_observer.load()) {
        observer(std::span<const char>(data_.get(), size_));
    }
    data_.reset();
    size_ = 0;
}

void Secret::set_release_observer(ReleaseObserver observer) {
    release_observer.store(observer);
}

} // namespace pellary
