// Keeps the vault's status in step with what Windows reports, inside operations and in the
// background (never itself an operation: no busy, no cleared error, never refused aloud).
#pragma once

#include "model/vault_backend.h"
#include "model/vault_controller.h"

#include <optional>
#include <string>

namespace pellary {

struct StatusUpdate {
    std::optional<std::string> error;
    VaultStatus status;
};

// Asks the backend for the status and the protection of the vault. No lock; cannot fail.
[[nodiscard]] StatusUpdate probe_vault_status(VaultBackend& backend, const WinPath& path);

// The caller holds the model's mutex.
void apply_status_update(VaultModel& model, StatusUpdate update);

// Inside an operation: probes and stores the result.
void refresh_status(VaultController& controller);

// Outside operations: one at a time (checking), and the result is dropped when an operation
// began meanwhile (generation).
void refresh_in_background(VaultController& controller);

} // namespace pellary
