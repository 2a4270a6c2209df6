// The two dialogs that name a vault file: the save dialog of a new vault and the open dialog of
// an existing one, both restricted to the one type "Pellary vault".
#pragma once

#include "host/dialogs.h"
#include "platform/win_path.h"

#include <optional>

namespace pellary {

[[nodiscard]] host::FileType vault_file_filter();
[[nodiscard]] host::DialogRequest new_vault_request();
[[nodiscard]] host::DialogRequest existing_vault_request();

// The location of a new vault, with ".vhdx" appended when its extension is not vhdx; none when
// nothing was chosen. Touches no vault state.
[[nodiscard]] std::optional<WinPath> choose_new_vault_path(host::Dialogs& dialogs,
                                                           const host::Window& parent);

// The chosen vault file, unchanged; none when nothing was chosen.
[[nodiscard]] std::optional<WinPath> choose_vault_file(host::Dialogs& dialogs,
                                                       const host::Window& parent);

} // namespace pellary
