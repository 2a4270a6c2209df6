// A password held in memory for as short a time as the work needs.
//
// The bytes (UTF-8) live on the heap, so a move hands over the same storage and never leaves a
// copy behind. wipe() and the destructor overwrite them with zeros in a way the compiler cannot
// drop. There is no copy: whoever needs the bytes borrows a view for one call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pellary {

// Overwrites memory with zeros; the stores are not optimised away.
void secure_zero(void* data, std::size_t size);
inline void secure_zero(std::string& text) {
    secure_zero(text.data(), text.size());
}

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view bytes);
    // Takes the bytes of `source` and wipes `source`.
    [[nodiscard]] static Secret take(std::string& source);

    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

    // Zeroes and frees the bytes; the secret is empty afterwards.
    void wipe();

    // Tests watch every buffer as it is released, to prove it was zeroed first.
    using ReleaseObserver = void (*)(std::span<const char> released);
    static void set_release_observer(ReleaseObserver observer);

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

} // namespace pellary
