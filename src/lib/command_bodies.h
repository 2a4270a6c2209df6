// The work behind the page's commands, each run on a blocking-pool thread with its own shared
// reference to the controller. Every body answers the Snapshot after its work; a failure of
// vault work shows as the Snapshot's error text, never as a rejection.
#pragma once

#include "host/call.h"
#include "host/dialogs.h"
#include "model/secret.h"
#include "model/snapshot.h"
#include "model/vault_controller.h"
#include "platform/win_path.h"

namespace pellary {

[[nodiscard]] Snapshot refresh(VaultController& controller);
[[nodiscard]] Snapshot create_vault(VaultController& controller, const WinPath& path,
                                    Secret password);
[[nodiscard]] Snapshot choose_existing_vault(VaultController& controller, host::Dialogs& dialogs,
                                             const host::Window& parent);
[[nodiscard]] Snapshot unlock(VaultController& controller, Secret password);
[[nodiscard]] Snapshot lock(VaultController& controller);
[[nodiscard]] Snapshot reveal(VaultController& controller);

} // namespace pellary
