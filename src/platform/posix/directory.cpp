/*
 * Lists a folder's names, without "." and "..", by mapping the folder to its host path and reading
 * it with opendir and readdir. Failures become IoErrors named after FindFirstFileExW and
 * FindNextFileW, with errno mapped to a Win32 code.
 */
#include "platform/directory.h"

#include "platform/posix/dir_handle.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/prefix.h"
#include "platform/text.h"

#include <cerrno>

namespace pellary {
IoResult<std::vector<std::u16string>> list_directory(const WinPath& folder) {
    auto host = posix::host_path_of(folder);
    if (!host) {
        return std::unexpected(host.error());
    }
    posix::DirHandle dir(::opendir(host->c_str()));
    if (!dir) {
        return std::unexpected(
            IoError::from_code(posix::win_code_from_errno(errno, *host), "FindFirstFileExW"));
    }
    std::vector<std::u16string> names;
    for (;;) {
        // readdir answers null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(
                    IoError::from_code(posix::win_code_from_errno(errno), "FindNextFileW"));
            }
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            // Names come in readdir's order, converted to UTF-16 as read.
            names.push_back(to_utf16(name));
        }
    }
}

} // namespace pellary
