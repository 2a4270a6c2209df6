// Folders the system names: the user's roaming and local application data, the 32-bit program
// files and the Windows directory.
//
// windows: SHGetKnownFolderPath(FOLDERID_RoamingAppData / FOLDERID_LocalAppData /
// FOLDERID_ProgramFilesX86) and GetSystemWindowsDirectoryW.
// linux: $XDG_CONFIG_HOME (default ~/.config) and $XDG_DATA_HOME (default ~/.local/share) seen
// as Z: paths, and C:\Program Files (x86) and C:\windows in the prefix.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <cstdint>
#include <string_view>

namespace pellary {

[[nodiscard]] IoResult<WinPath> roaming_app_data();

[[nodiscard]] IoResult<WinPath> local_app_data();

[[nodiscard]] IoResult<WinPath> program_files_x86();

// The Windows directory, looked up once per process (safe for concurrent first use); every
// call answers a copy of the same value.
[[nodiscard]] WinPath windows_dir();

// The Windows directory from a lookup that wrote `count` units into a 260-unit buffer: the
// first `count` units when that is 1 to 259, else "C:\Windows" (0 is a failed lookup, 260 or
// more a buffer too small).
[[nodiscard]] WinPath windows_dir_from_lookup(std::u16string_view buffer, std::uint32_t count);

inline constexpr std::uint32_t windows_dir_buffer_units = 260;

} // namespace pellary
