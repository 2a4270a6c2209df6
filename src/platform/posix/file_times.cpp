// SetFileTime over futimens; the creation time, which the host does not keep, is stored beside
// the file.
#include "platform/file_times.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/stored_attributes.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace pellary {
namespace {

constexpr std::uint64_t unix_epoch_in_filetime = 116444736000000000ULL;

struct timespec timespec_of(std::uint64_t filetime) {
    // Times before 1970 are clamped to it: the host's time stamps cannot go earlier here.
    const std::uint64_t since_epoch =
        filetime > unix_epoch_in_filetime ? filetime - unix_epoch_in_filetime : 0;
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(since_epoch / 10000000ULL);
    time.tv_nsec = static_cast<long>(since_epoch % 10000000ULL) * 100;
    return time;
}

IoError os_error(int error) {
    return IoError::from_code(posix::win_code_from_errno(error), "SetFileTime");
}

} // namespace

IoResult<void> set_file_time(const File& file, std::uint64_t creation, std::uint64_t last_access,
                             std::uint64_t last_write) {
    if (auto checked = detail::check_file_times(creation, last_access, last_write); !checked) {
        return checked;
    }
    const struct timespec times[2] = {timespec_of(last_access), timespec_of(last_write)};
    if (posix::host_calls().futimens(file.get(), times) != 0) {
        return std::unexpected(os_error(errno));
    }
    const std::string text = std::to_string(creation);
    if (posix::write_attribute(file.get(), posix::creation_time_name, text) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

} // namespace pellary
