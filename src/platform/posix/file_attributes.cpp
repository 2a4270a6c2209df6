// FileBasicInfo over the attributes kept beside the file and futimens; ReOpenFile over
// /proc/self/fd. The host cannot refuse a handle that lacks FILE_WRITE_ATTRIBUTES here.
#include "platform/file_attributes.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/host_time.h"
#include "platform/posix/stored_attributes.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace pellary {
namespace {

using posix::host_calls;

// Without a host path the errno map cannot tell a missing folder on the way from a missing file,
// so ENOENT always comes out as file not found here.
IoError os_error(int error, const char* operation = "SetFileInformationByHandle") {
    return IoError::from_code(posix::win_code_from_errno(error), operation);
}

// A time of 0 leaves the file's time as it is.
struct timespec timespec_or_omit(std::uint64_t filetime) {
    // futimens ignores tv_sec when tv_nsec is UTIME_OMIT, so the zeroed seconds do no harm.
    if (filetime == 0) {
        struct timespec omit {};
        omit.tv_nsec = UTIME_OMIT;
        return omit;
    }
    return posix::timespec_of(filetime);
}

} // namespace

IoResult<void> set_file_basic_info(const File& file, const FileBasicInfo& info) {
    const int fd = file.get();
    // Each of the three parts runs only when its fields are nonzero, in this order; a failure
    // returns at once and leaves the parts before it applied.
    if (info.attributes != 0) {
        const std::uint32_t kept = info.attributes & posix::stored_attribute_mask;
        const std::string text = std::to_string(kept);
        if (posix::write_attribute(fd, posix::attributes_name, text) != 0) {
            return std::unexpected(os_error(errno));
        }
        struct stat mode {};
        // Clearing the read-only bit also gives the owner write permission back, through the
        // /proc/self/fd link, keeping the other permission bits; setting the bit changes only the
        // stored value. If fstat fails the chmod is skipped without an error.
        if ((kept & win::file_attribute_readonly) == 0 && host_calls().fstat(fd, &mode) == 0 &&
            (mode.st_mode & S_IWUSR) == 0 &&
            ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                    (mode.st_mode & 07777) | S_IWUSR) != 0) {
            return std::unexpected(os_error(errno));
        }
    }
    if (info.last_access_time != 0 || info.last_write_time != 0) {
        const struct timespec times[2] = {timespec_or_omit(info.last_access_time),
                                          timespec_or_omit(info.last_write_time)};
        if (host_calls().futimens(fd, times) != 0) {
            return std::unexpected(os_error(errno));
        }
    }
    if (info.creation_time != 0) {
        const std::string text = std::to_string(info.creation_time);
        if (posix::write_attribute(fd, posix::creation_time_name, text) != 0) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

// The access, share and flag arguments are ignored: the new descriptor is always read-only, and
// being a fresh open it has its own file offset.
IoResult<File> reopen_file(const File& file, std::uint32_t, std::uint32_t, std::uint32_t) {
    const std::string link = "/proc/self/fd/" + std::to_string(file.get());
    const int fd = host_calls().open(link.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(os_error(errno, "ReOpenFile"));
    }
    return File(fd);
}

} // namespace pellary
