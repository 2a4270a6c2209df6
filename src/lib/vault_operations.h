// The shared step of the lock command and the lock on close.
#pragma once

#include "model/vault_controller.h"

namespace pellary {

// True when no vault is remembered or the backend locked it; false when an operation was
// running or the lock failed.
[[nodiscard]] bool lock_vault(VaultController& controller);

} // namespace pellary
