// Bodies whose vault work is not built yet: they change nothing and answer the current state.
#include "lib/command_bodies.h"

namespace pellary {

Snapshot refresh(VaultController& controller) { return controller.build_snapshot(); }

Snapshot create_vault(VaultController& controller, const WinPath&, Secret) { return controller.build_snapshot(); }

Snapshot choose_existing_vault(VaultController& controller, host::Dialogs&, const host::Window&) {
    return controller.build_snapshot();
}

Snapshot unlock(VaultController& controller, Secret) { return controller.build_snapshot(); }

Snapshot lock(VaultController& controller) { return controller.build_snapshot(); }

Snapshot reveal(VaultController& controller) { return controller.build_snapshot(); }

} // namespace pellary
