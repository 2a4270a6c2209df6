// The vault operations behind the page's commands, each run on a blocking-pool thread with its
// own shared reference to the controller. Every one answers the Snapshot after its work; a
// failure of vault work shows as the Snapshot's error text, never as a rejection.
#pragma once

#include "base/secret.h"
#include "host/call.h"
#include "host/dialogs.h"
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

// What a lock does when it finds an operation running: refuses, asking the user to wait, or
// waits for the operation's end (the session's end, which nobody can be asked to retry).
enum class WhenBusy { Refuse, Wait };

// The shared step of the lock command and the lock on close: true when no vault is remembered
// or the backend locked it; false when the lock failed, or found an operation running and
// refused. After a wait, the vault is the one remembered then: one just created included.
[[nodiscard]] bool lock_vault(VaultController& controller, WhenBusy when_busy = WhenBusy::Refuse);

} // namespace pellary
