// libFuzzer target: a vault image file, through the whole inspection.
//
// A VHDX puts its structures far apart (region tables at 192 KiB, metadata and block table at
// MiB offsets, payload anywhere up to terabytes), so an input is not the file itself but a
// sparse description of one: a little-endian u64 file size, then records of a u64 offset, a u16
// length and that many bytes. Everything no record covers reads as zero.
#include "vhdx/byte_source.h"
#include "vhdx/vault_image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

std::uint64_t load(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::to_integer<std::uint64_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

class SparseInput final : public pellary::ByteSource {
public:
    explicit SparseInput(std::span<const std::byte> input) {
        if (input.size() < 8) {
            return;
        }
        // Sizes stay where a signed 64-bit file offset reaches, as for any real file.
        size_ = std::min<std::uint64_t>(load(input, 0, 8), std::uint64_t{1} << 62);
        for (std::size_t at = 8; at + 10 <= input.size();) {
            const std::uint64_t offset = load(input, at, 8);
            const std::size_t length =
                std::min<std::size_t>(load(input, at + 8, 2), input.size() - at - 10);
            if (offset < size_) {
                records_.push_back({offset, input.subspan(at + 10, length)});
            }
            at += 10 + length;
        }
    }

    [[nodiscard]] pellary::IoResult<void> seek(std::int64_t offset) override {
        if (offset < 0) {
            return std::unexpected(pellary::IoError::from_code(87, "SetFilePointerEx"));
        }
        position_ = static_cast<std::uint64_t>(offset);
        return {};
    }

    [[nodiscard]] pellary::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        if (position_ >= size_) {
            return 0;
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - position_));
        std::fill_n(buffer.begin(), count, std::byte{0});
        for (const Record& record : records_) {
            const std::uint64_t begin = std::max(record.offset, position_);
            const std::uint64_t end =
                std::min(record.offset + record.bytes.size(), position_ + count);
            if (begin < end) {
                std::memcpy(buffer.data() + (begin - position_),
                            record.bytes.data() + (begin - record.offset), end - begin);
            }
        }
        position_ += count;
        return count;
    }

private:
    struct Record {
        std::uint64_t offset;
        std::span<const std::byte> bytes;
    };
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::vector<Record> records_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SparseInput file(std::as_bytes(std::span(data, size)));
    (void)pellary::inspect_vault_image(file);
    return 0;
}
