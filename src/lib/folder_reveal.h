// Shows an unlocked vault's drive in File Explorer; a failure becomes the model's error text and
// never fails the operation that asked for it.
#pragma once

#include "model/vault_controller.h"

namespace pellary {

void reveal_folder(VaultController& controller, const WinPath& folder);

} // namespace pellary
