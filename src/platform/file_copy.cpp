// The copy loop, the same on both targets.
#include "platform/file_copy.h"

#include <array>

namespace pellary {

IoResult<void> copy_file_data(const File& source, const File& destination) {
    std::array<std::byte, file_copy_chunk> buffer;
    for (;;) {
        // A read of zero bytes marks the end of the source and ends the loop with success.
        auto count = read_file(source, buffer);
        if (!count) {
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            return {};
        }
        // Only the bytes this read returned are written, so a short read never passes on old
        // buffer contents.
        if (auto written = write_all(destination, std::span(buffer).first(*count)); !written) {
            return written;
        }
    }
}

} // namespace pellary
