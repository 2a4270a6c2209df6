// A ByteSource over an image kit image held in memory, counting what the inspection reads.
#pragma once

#include "imagekit.h"
#include "vhdx/byte_source.h"

#include <cstdint>
#include <limits>

namespace pellary::testing {

// Serves reads from an in-memory SparseImage through the ByteSource interface and counts every
// read call and byte, so a test can see how much an inspection reads.
class ImageSource final : public ByteSource {
public:
    explicit ImageSource(const imagekit::SparseImage& image) : image_(image) {}

    [[nodiscard]] IoResult<void> seek(std::int64_t offset) override {
        if (offset < 0) {
            // Only a negative offset fails, with code 87 tagged SetFilePointerEx; an offset past
            // the end is accepted.
            return std::unexpected(IoError::from_code(87, "SetFilePointerEx"));
        }
        position_ = static_cast<std::uint64_t>(offset);
        return {};
    }
    [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        ++reads_;
        // At or past the end a read returns 0 bytes but still counts as a read.
        if (position_ >= image_.size()) {
            return 0;
        }
        // Clamps to what remains: with 100 bytes left, a 512-byte buffer gets 100.
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), image_.size() - position_));
        image_.read(position_, buffer.first(count));
        position_ += count;
        bytes_read_ += count;
        return count;
    }

    [[nodiscard]] std::uint64_t reads() const { return reads_; }
    [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_; }

private:
    // Held by reference, so the image must outlive this source.
    const imagekit::SparseImage& image_;
    std::uint64_t position_ = 0;
    std::uint64_t reads_ = 0;
    std::uint64_t bytes_read_ = 0;
};

} // namespace pellary::testing
