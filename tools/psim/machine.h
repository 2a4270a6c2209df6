// What the simulator needs of the machine it runs on: where its state lies, how it excludes its
// other runs, how a Windows path reaches a host file, and how a volume's files are shown through
// a drive letter and which other processes hold them.
//
// linux: the state lies in <prefix>/psim; a volume is shown by linking its drive letter in the
// prefix's dosdevices/ to the volume's folder. A volume's holders are read from /proc, and from
// /sys for the loop devices.
// windows (under Wine): the state lies in <Windows directory>\psim; a Windows program cannot
// make Wine's drive links, so whoever prepares the Wine prefix links each letter D: to Y: to
// <Windows directory>\psim\letters\<letter>, and a volume is shown by moving its folder there
// (a link to a missing folder is no drive at all). A volume's holders are read from the system's
// handle table.
#pragma once

#include "platform/io_error.h"
#include "platform/unique_handle.h"
#include "platform/win_path.h"

#include <filesystem>

namespace pellary::psim {

[[nodiscard]] std::filesystem::path psim_folder();

// The host file a Windows path names.
[[nodiscard]] IoResult<std::filesystem::path> host_path(const WinPath& path);

// Held while the shared state is read and written: one run at a time.
using StateLock = OsHandle;
[[nodiscard]] IoResult<StateLock> lock_state();

// Whether a drive letter already names something other than a volume of the simulator's.
[[nodiscard]] bool letter_taken(char letter);
// Where the files of a volume kept in `files` lie while it is shown through `letter`.
[[nodiscard]] std::filesystem::path shown_files(char letter, const std::filesystem::path& files);
// Makes the volume kept in `files` reachable through `letter`, and unreachable again.
void show_volume(char letter, const std::filesystem::path& files);
void hide_volume(char letter, const std::filesystem::path& files);
// Whether a process other than this run holds a file in `files` open or mapped (a program run
// from there included) or has a thread working or rooted there, or a loop device is backed by a
// file there, as keeps Windows from locking a volume. Processes that cannot be inspected are
// skipped.
[[nodiscard]] bool files_held_open(const std::filesystem::path& files);

} // namespace pellary::psim
