// SetFileTime over futimens; the creation time, which the host does not keep, is stored beside
// the file.
#include "platform/file_times.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/host_time.h"
#include "platform/posix/stored_attributes.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace pellary {
namespace {

IoError os_error(int error) {
    return IoError::from_code(posix::win_code_from_errno(error), "SetFileTime");
}

} // namespace

IoResult<void> set_file_time(const File& file, std::uint64_t creation, std::uint64_t last_access,
                             std::uint64_t last_write) {
    // The times are checked before anything changes, and a failed check is returned as it stands.
    if (auto checked = detail::check_file_times(creation, last_access, last_write); !checked) {
        return checked;
    }
    // Unlike set_file_basic_info, a zero time is not skipped here: every value goes through
    // timespec_of, and the creation time is written even when it is 0.
    const struct timespec times[2] = {posix::timespec_of(last_access),
                                      posix::timespec_of(last_write)};
    if (posix::host_calls().futimens(file.get(), times) != 0) {
        return std::unexpected(os_error(errno));
    }
    // The creation time is stored after the host times, so if this write fails those times are
    // already changed.
    const std::string text = std::to_string(creation);
    if (posix::write_attribute(file.get(), posix::creation_time_name, text) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

} // namespace pellary
