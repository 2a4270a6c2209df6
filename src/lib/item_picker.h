// The picker of the items to move into the vault: several files, or several folders, chosen in
// one open dialog over the calling window.
#pragma once

#include "host/dialogs.h"
#include "platform/win_path.h"

#include <vector>

namespace pellary {

enum class ItemKind { Files, Folders };

[[nodiscard]] host::DialogRequest items_request(ItemKind kind);

// The chosen paths in the dialog's order; empty when nothing was chosen.
[[nodiscard]] std::vector<WinPath> choose_items(host::Dialogs& dialogs, const host::Window& parent,
                                                ItemKind kind);

} // namespace pellary
