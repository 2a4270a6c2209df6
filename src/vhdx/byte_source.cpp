/*
 * Adapts an open File to ByteSource: seek positions from the file's start, and read forwards to
 * read_file.
 */
#include "vhdx/byte_source.h"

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

} // namespace pellary
