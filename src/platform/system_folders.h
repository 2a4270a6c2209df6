// Folders the system names: the user's roaming application data and the Windows directory.
//
// windows: SHGetKnownFolderPath(FOLDERID_RoamingAppData) and GetSystemWindowsDirectoryW.
// linux: $XDG_CONFIG_HOME (default ~/.config) seen as a Z: path, and C:\windows in the prefix.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

namespace pellary {

[[nodiscard]] IoResult<WinPath> roaming_app_data();

// The Windows directory, looked up once per process; "C:\Windows" when the lookup fails.
[[nodiscard]] const WinPath& windows_dir();

} // namespace pellary
