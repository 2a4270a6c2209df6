// The Wine-like prefix in which the linux target keeps its Windows drives.
//
// The prefix folder is $PELLARY_PREFIX, else $XDG_DATA_HOME/pellary/prefix, else
// ~/.local/share/pellary/prefix. Its dosdevices/ folder holds one symbolic link per drive
// letter: "c:" to ../drive_c, "z:" to the host's root, and one for each lettered vault volume.
// Windows paths map to host paths through these links; host paths map back through the same
// table, the longest matching drive winning, so /home/ann/x reads as Z:\home\ann\x. Host names
// are UTF-8; one that has no Windows name (see windows_name_of) maps to no Windows path at all.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <optional>
#include <string>
#include <string_view>

namespace pellary::posix {

[[nodiscard]] std::string prefix_dir();

// Whether anything stands at the host path, a dangling link included.
[[nodiscard]] bool exists_no_follow(const std::string& host_path);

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
// taken against the current folder). Existing components are found in any case by the rule
// Windows compares names with (name_case.h), as Windows finds them; "." and ".." are resolved
// by name. Errors: error_path_not_found for an
// unknown drive, error_bad_netpath (53) for network paths, error_invalid_name for device forms.
[[nodiscard]] IoResult<std::string> host_path_of(const WinPath& path);

// The Windows path of a host path, through the drive table; std::nullopt when no drive holds it
// or when one of its names has no Windows name.
[[nodiscard]] std::optional<WinPath> windows_path_of(const std::string& host_path);

// The Windows name of a host file name; std::nullopt when no Windows name stands for it alone:
// a name holding a backslash, which Windows reads as a separator ("x\y" would name "y" in the
// folder "x"), or a name that is not UTF-8 (it would read as the name with U+FFFD in its place).
// Such a name is refused, never mapped onto another file.
[[nodiscard]] std::optional<std::u16string> windows_name_of(std::string_view host_name);

// True when both paths lie on one volume. Each drive letter is a volume of its own, whatever
// host file system lies behind it, so that a move between drives takes the cross-volume road
// as it does on Windows; two letters linked to the same host folder are one volume. A path
// without a known drive counts as a volume of its own.
[[nodiscard]] bool same_volume(const WinPath& a, const WinPath& b);

// Adds or replaces the link of a drive letter (used by the storage simulator).
[[nodiscard]] IoResult<void> set_drive_link(char letter, const std::string& target);
[[nodiscard]] IoResult<void> remove_drive_link(char letter);

// The folder holding this program's executable.
[[nodiscard]] std::string executable_dir();

} // namespace pellary::posix
