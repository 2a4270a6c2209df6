// The known folders of the emulated machine: the roaming folder is the host's configuration
// folder and the local one its data folder, seen through Z:; the Windows directory is the
// prefix's. It has no other known folder.
#include "platform/system_folders.h"

#include "platform/posix/prefix.h"
#include "platform/win_constants.h"

#include <cstdlib>
#include <string>

namespace pellary {

namespace {

// An XDG folder variable's value when it is absolute, else $HOME/<fallback>, as a Z: path.
IoResult<WinPath> xdg_folder(const char* variable, const char* fallback) {
    std::string folder;
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        folder = value;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        folder = std::string(home) + "/" + fallback;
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

} // namespace

IoResult<WinPath> roaming_app_data() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

IoResult<WinPath> local_app_data() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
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
