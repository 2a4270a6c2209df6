// The known folders of the emulated machine: the roaming folder is the host's configuration
// folder seen through Z:, the Windows directory is the prefix's. It has no other known folder.
#include "platform/system_folders.h"

#include "platform/posix/prefix.h"
#include "platform/win_constants.h"

#include <cstdlib>
#include <string>

namespace pellary {

IoResult<WinPath> roaming_app_data() {
    std::string folder;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        folder = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        folder = std::string(home) + "/.config";
    } else {
        return std::unexpected(
            IoError::from_code(win::error_file_not_found, "SHGetKnownFolderPath"));
    }
    auto path = posix::windows_path_of(folder);
    if (!path) {
        return std::unexpected(
            IoError::from_code(win::error_path_not_found, "SHGetKnownFolderPath"));
    }
    return *path;
}

IoResult<WinPath> program_files_x86() {
    return WinPath(u"C:\\Program Files (x86)");
}

// The prefix's Windows folder has a fixed place, like Wine's.
WinPath windows_dir() {
    static const WinPath dir = WinPath(u"C:\\windows");
    return dir;
}

} // namespace pellary
