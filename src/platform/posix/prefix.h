// The Wine-like prefix in which the linux target keeps its Windows drives.
//
// The prefix folder is $PELLARY_PREFIX, else $XDG_DATA_HOME/pellary/prefix, else
// ~/.local/share/pellary/prefix. Its dosdevices/ folder holds one symbolic link per drive
// letter: "c:" to ../drive_c, "z:" to the host's root, and one for each lettered vault volume.
// Windows paths map to host paths through these links; host paths map back through the same
// table, the longest matching drive winning, so /home/ann/x reads as Z:\home\ann\x.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <optional>
#include <string>

namespace pellary::posix {

[[nodiscard]] std::string prefix_dir();

// The host programs that stand in for Windows's own: the caller knows where they were built.
struct StandInTools {
    std::string powershell; // linked as C:\windows\System32\WindowsPowerShell\v1.0\powershell.exe
    std::string explorer;   // linked as C:\windows\explorer.exe
};

// Creates the prefix when missing: the two drives, C:\windows with its System32 folder, and the
// stand-in programs linked to the given tools (a tool that does not exist is not linked). An
// existing prefix is left as it is, but a missing drive or tool link is added.
[[nodiscard]] IoResult<void> ensure_prefix(const StandInTools& tools);

// The host path of a Windows path (drive-letter and verbatim drive forms; relative paths are
// taken against the current folder). Existing components are found without regard to case, as
// Windows finds them; "." and ".." are resolved by name. Errors: error_path_not_found for an
// unknown drive, error_bad_netpath (53) for network paths, error_invalid_name for device forms.
[[nodiscard]] IoResult<std::string> host_path_of(const WinPath& path);

// The Windows path of a host path, through the drive table; std::nullopt when no drive holds it.
[[nodiscard]] std::optional<WinPath> windows_path_of(const std::string& host_path);

// Adds or replaces the link of a drive letter (used by the storage simulator).
[[nodiscard]] IoResult<void> set_drive_link(char letter, const std::string& target);
[[nodiscard]] IoResult<void> remove_drive_link(char letter);

// The folder holding this program's executable.
[[nodiscard]] std::string executable_dir();

} // namespace pellary::posix
