// The two ways the backend has a vault file examined before it trusts it.
//
// open_vault_file serves unlock and lock: it refuses a path that is not a .vhdx file or that is
// reached through a link or junction, opens the file so that nobody can move or delete it while
// the caller works (read and write are shared, delete is not), validates the image, and hands
// the open file to the caller. validate_vault_file serves the status check and the creation of a
// vault: it opens the file plainly (links followed), validates it, closes it and reports the
// volume's kind. Both close every handle they opened on every failure, and keep no state.
//
// Only a file on a disk can hold an image: a named pipe, a FIFO or a device at the path is
// refused with "Pellary vaults are .vhdx files." before a byte is read, since its other end
// would answer what the program reads (a FIFO may keep it waiting for ever); so is a folder, or
// a link to one.
//
// Failures: Missing when the file, a folder on its path, the drive or the network path does not
// exist; Failed "Could not read the Pellary file: ..." for any other open error; NotAVault for a
// refused location or kind of file and for every image the inspection refuses.
#pragma once

#include "model/vault_error.h"
#include "platform/files.h"
#include "platform/win_path.h"
#include "vhdx/vault_image.h"

#include <string_view>

namespace pellary {

namespace vault_file_reasons {
inline constexpr std::string_view not_vhdx_file = "Pellary vaults are .vhdx files.";
inline constexpr std::string_view reached_through_link =
    "It is reached through a link or junction. Choose it at its real location: ";
inline constexpr std::string_view could_not_read = "Could not read the Pellary file: ";
} // namespace vault_file_reasons

[[nodiscard]] VaultResult<File> open_vault_file(const WinPath& path);
[[nodiscard]] VaultResult<VolumeKind> validate_vault_file(const WinPath& path);

// NotAVault "Pellary vaults are .vhdx files." when what stands at the path (links followed) is no
// file on a disk, a folder included; success when it is one, and when nothing can be opened there
// (the caller's own open tells why). For the backend, which must not hand such a path to Windows
// either.
[[nodiscard]] VaultResult<void> refuse_non_disk_file(const WinPath& path);

// True for a network path: "\\server\share\...", "\\?\UNC\..." (or "\\.\UNC\..."), and a path on
// a drive that GetDriveTypeW reports as remote, also in the "\\?\" and "\\.\" forms. Any other
// verbatim or device path ("\\?\Volume{...}\", "\\.\PhysicalDrive0") is local.
[[nodiscard]] bool is_remote_path(const WinPath& path);

// True when nothing can be opened at the path because its location is not found: the file, a
// folder on its path, its drive, the network path or the share (a server that cannot be reached
// looks the same, and nothing can be attached from it either).
[[nodiscard]] bool vault_location_missing(const WinPath& path);

// False for a path from which Windows attaches no image: one that is not a full path (relative,
// drive-relative or rooted without a drive, taken against some current folder), and one holding
// U+0000, which Windows would read only up to it.
[[nodiscard]] bool windows_can_attach_from(const WinPath& path);

} // namespace pellary
