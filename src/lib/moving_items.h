// Moving the files or folders the user picks into the root of the unlocked vault's volume.
//
// After the picker, the work is one operation in three passes over the chosen items, each pass
// done for every item before the next begins: places (the vault file, folders holding it, items
// already in the vault are refused), names and links (names Windows cannot hold, clashes, names
// in one folder that only the case tells apart, links and what is neither a file nor a folder
// are refused, so a refusal leaves every item in place), and moves (one by one, stopping at the
// first failure). At most one text is stored: the refusal, or the failure text naming what
// moved and what did not.
#pragma once

#include "host/dialogs.h"
#include "lib/item_picker.h"
#include "model/snapshot.h"
#include "model/vault_controller.h"
#include "model/vault_error.h"
#include "platform/win_path.h"

#include <optional>
#include <string>
#include <vector>

namespace pellary {

// The body of the add_items command: picker, then the operation; answers the Snapshot.
[[nodiscard]] Snapshot add_items(VaultController& controller, host::Dialogs& dialogs,
                                 const host::Window& parent, ItemKind kind);

// The three passes over chosen items, for the vault file `vault_path` unlocked at `mount_point`
// (a drive root such as "E:\"). The text to store, or none when every item moved.
[[nodiscard]] std::optional<std::string> move_items(const std::vector<WinPath>& chosen,
                                                    const WinPath& vault_path,
                                                    const std::string& mount_point);

// The text of the path's file name; Failed with "\"<path>\" cannot be moved into Pellary." for
// a path without one.
[[nodiscard]] VaultResult<std::string> item_name(const WinPath& path);

// Refuses a symbolic link or junction at `path` or anywhere inside it, naming it; anything that
// is neither a file nor a folder (a socket, a named pipe, a device), by its path: a named pipe's
// copy would wait on its writer or pass for an empty file, a device's might never end;
// anything inside whose name Windows cannot hold, by its host path (the item's own name is
// checked before it is scanned); and names in one folder inside that only the case tells apart
// (a Windows folder holds one of them), with the clash text naming the later in ordinal order
// by its path in Pellary ("Folder\Sub\a.txt"). `in_pellary` is the path the item at `path`
// would have in Pellary: a chosen item's name.
[[nodiscard]] VaultResult<void> scan_for_links(const WinPath& path, const std::string& in_pellary);

} // namespace pellary
