// The checks of file times that are the same on both targets.
#include "platform/file_times.h"

namespace pellary::detail {

namespace {

IoResult<void> check_file_time(std::uint64_t time) {
    if (time == 0) {
        return std::unexpected(IoError::with_text("cannot set file timestamp to 0"));
    }
    if (time == ~std::uint64_t{0}) {
        return std::unexpected(
            IoError::with_text("cannot set file timestamp to 0xFFFF_FFFF_FFFF_FFFF"));
    }
    return {};
}

} // namespace

IoResult<void> check_file_times(std::uint64_t creation, std::uint64_t last_access,
                                std::uint64_t last_write) {
    // The times are checked in the order creation, last access, last write, and the first bad one
    // is returned: a good creation time with a last-access time of 0 fails with the "timestamp to
    // 0" text.
    for (std::uint64_t time : {creation, last_access, last_write}) {
        if (auto checked = check_file_time(time); !checked) {
            return checked;
        }
    }
    return {};
}

} // namespace pellary::detail
