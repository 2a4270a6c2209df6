#include "vhdx/byte_source.h"

#include "platform/win_constants.h"

#include <algorithm>
#include <cstring>

namespace pellary {

IoResult<void> FileSource::seek(std::int64_t offset) {
    auto moved = set_file_pointer(file_, offset, SeekFrom::Begin);
    if (!moved) {
        return std::unexpected(moved.error());
    }
    return {};
}

IoResult<std::size_t> FileSource::read(std::span<std::byte> buffer) {
    return read_file(file_, buffer);
}

IoResult<void> SpanSource::seek(std::int64_t offset) {
    if (offset < 0) {
        return std::unexpected(IoError::from_code(win::error_invalid_parameter, "seek"));
    }
    position_ = static_cast<std::uint64_t>(offset);
    return {};
}

IoResult<std::size_t> SpanSource::read(std::span<std::byte> buffer) {
    if (position_ >= bytes_.size()) {
        return 0;
    }
    const std::size_t count = std::min<std::uint64_t>(buffer.size(), bytes_.size() - position_);
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
}

} // namespace pellary
