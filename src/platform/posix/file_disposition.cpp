// Delete through a held descriptor, emulated: the entry the descriptor's path names is unlinked
// once it is checked to be that descriptor's own file (see file_disposition.h for the window
// this leaves).
#include "platform/file_disposition.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/stored_attributes.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace pellary {
namespace {

using posix::host_calls;

IoError os_error(int error) {
    return IoError::from_code(posix::win_code_from_errno(error), "SetFileInformationByHandle");
}

IoResult<void> unlink_by_descriptor(const File& file) {
    struct stat held {};
    if (host_calls().fstat(file.get(), &held) != 0) {
        return std::unexpected(os_error(errno));
    }
    const std::string path = posix::descriptor_path(file.get());
    const auto slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || held.st_nlink == 0 || slash == std::string::npos) {
        return std::unexpected(
            IoError::from_code(win::error_access_denied, "SetFileInformationByHandle"));
    }
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    File parent(host_calls().open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!parent) {
        return std::unexpected(os_error(errno));
    }
    struct stat entry {};
    if (host_calls().fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (entry.st_dev != held.st_dev || entry.st_ino != held.st_ino) {
        // Something else stands at the path now: the held item is no longer reachable there.
        return std::unexpected(
            IoError::from_code(win::error_access_denied, "SetFileInformationByHandle"));
    }
    const int flags = S_ISDIR(held.st_mode) ? AT_REMOVEDIR : 0;
    if (host_calls().unlinkat(parent.get(), name.c_str(), flags) != 0) {
        return std::unexpected(errno == EEXIST ? IoError::from_code(win::error_dir_not_empty,
                                                                    "SetFileInformationByHandle")
                                               : os_error(errno));
    }
    return {};
}

bool is_readonly(const File& file) {
    struct stat info {};
    return (posix::stored_attributes(file.get()) & win::file_attribute_readonly) != 0 ||
           (host_calls().fstat(file.get(), &info) == 0 && (info.st_mode & S_IWUSR) == 0);
}

} // namespace

IoResult<void> set_disposition_ex(const File& file, std::uint32_t flags) {
    if ((flags & file_disposition_flag_delete) == 0) {
        return {}; // an item is never undeleted here: it went at once
    }
    if ((flags & file_disposition_flag_ignore_readonly_attribute) == 0 && is_readonly(file)) {
        return std::unexpected(
            IoError::from_code(win::error_access_denied, "SetFileInformationByHandle"));
    }
    return unlink_by_descriptor(file);
}

IoResult<void> set_disposition(const File& file) {
    if (is_readonly(file)) {
        return std::unexpected(
            IoError::from_code(win::error_access_denied, "SetFileInformationByHandle"));
    }
    return unlink_by_descriptor(file);
}

} // namespace pellary
