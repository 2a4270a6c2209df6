// errno values as the Win32 codes Windows gives for the same failure; where the host cannot tell
// two Windows cases apart (a missing file or a missing folder on the way), it looks again.
#include "platform/posix/errno_map.h"

#include "platform/win_constants.h"

#include <cerrno>
#include <sys/stat.h>

namespace pellary::posix {

std::uint32_t win_code_from_errno(int error, const std::string& host_path) {
    switch (error) {
    case ENOENT: {
        // Windows says "path not found" when a folder on the way is missing.
        const auto slash = host_path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            struct stat info {};
            if (::stat(host_path.substr(0, slash).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                return win::error_path_not_found;
            }
        }
        return win::error_file_not_found;
    }
    case ENOTDIR:
        return win::error_path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return error == EROFS ? win::error_write_protect : win::error_access_denied;
    case EEXIST:
        return win::error_file_exists;
    case ENOTEMPTY:
        return win::error_dir_not_empty;
    case EXDEV:
        return win::error_not_same_device;
    case EBUSY:
    case ETXTBSY:
        return win::error_sharing_violation;
    case ENOSPC:
    case EDQUOT:
        return win::error_disk_full;
    case ENAMETOOLONG:
        return win::error_filename_exced_range;
    case EMFILE:
    case ENFILE:
        return win::error_too_many_open_files;
    case EBADF:
        return win::error_invalid_handle;
    case ENOMEM:
        return win::error_not_enough_memory;
    case EPIPE:
        return win::error_no_data;
    case ELOOP:
        return win::error_cant_resolve_filename;
    case EINVAL:
        return win::error_invalid_parameter;
    case ENOTSUP:
        return win::error_not_supported;
    default:
        return win::error_io_device;
    }
}

} // namespace pellary::posix
