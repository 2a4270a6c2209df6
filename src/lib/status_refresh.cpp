/*
 * Turns the backend's two answers, whether the disk is attached and whether its protection holds,
 * into one status and an optional error text. The work is done without the model's mutex, and the
 * result is then stored under it. The background form claims the check with a generation number
 * and drops its result when an operation began meanwhile, so a stale probe cannot overwrite an
 * operation's outcome.
 */
#include "lib/status_refresh.h"

namespace pellary {

StatusUpdate probe_vault_status(VaultBackend& backend, const WinPath& path) {
    auto disk = backend.status(path);
    if (!disk) {
        // A failed status query gives Unknown with the backend's message, and protection is not
        // asked.
        return {disk.error().message(), status::Unknown{}};
    }
    const auto* attached = std::get_if<AttachedDisk>(&*disk);
    std::optional<AttachedDisk> record;
    if (attached != nullptr) {
        record = *attached;
    }
    auto protection = backend.verify_protection(path, record);
    // Suspended counts only when the protection check failed with the Suspended kind. Any other
    // failure takes the error branches below.
    const bool suspended = !protection && protection.error().kind() == VaultError::Kind::Suspended;
    // Not attached: protection holds gives Locked, suspended gives Suspended, and any other
    // failure gives Unavailable, with the message both as the status text and as the error.
    if (attached == nullptr) {
        if (protection) {
            return {std::nullopt, status::Locked{}};
        }
        if (suspended) {
            return {std::nullopt, status::Suspended{}};
        }
        const std::string text = protection.error().message();
        return {text, status::Unavailable{text}};
    }
    if (protection) {
        return {std::nullopt, status::Unlocked{*attached}};
    }
    // Attached but suspended still shows as Unlocked, because the disk is usable, and carries a
    // warning instead.
    if (suspended) {
        return {
            "BitLocker protection is suspended for this Pellary. Lock it to restore protection.",
            status::Unlocked{*attached}};
    }
    return {protection.error().message(), status::Unknown{}};
}

void apply_status_update(VaultModel& model, StatusUpdate update) {
    model.status = std::move(update.status);
    // An update without an error leaves the model's earlier error in place.
    if (update.error) {
        model.error = std::move(update.error);
    }
}

void refresh_status(VaultController& controller) {
    // The path is copied out under the mutex so the probe itself runs without holding it.
    auto path = controller.with_model([](const VaultModel& model) { return model.vault_path; });
    if (!path) {
        return;
    }
    StatusUpdate update = probe_vault_status(controller.backend(), *path);
    controller.with_model(
        [&](VaultModel& model) { apply_status_update(model, std::move(update)); });
}

void refresh_in_background(VaultController& controller) {
    std::uint64_t generation = 0;
    auto path = controller.with_model([&](VaultModel& model) -> std::optional<WinPath> {
        if (!model.vault_path || model.busy || model.checking) {
            return std::nullopt;
        }
        // Claiming the check bumps the generation, for example 4 to 5. Any operation that begins
        // afterwards changes it again, and that makes this result stale.
        generation = ++model.generation;
        model.checking = true;
        return model.vault_path;
    });
    if (!path) {
        return;
    }
    // Ends the check on every path, a backend that throws included; a check overtaken by an
    // operation was already ended by its begin.
    struct CheckEnd {
        VaultController& controller;
        std::uint64_t generation;
        // The destructor clears checking only while the generation is still this check's own, so
        // it never clears the flag of a later check.
        ~CheckEnd() {
            controller.with_model([&](VaultModel& model) {
                if (model.generation == generation) {
                    model.checking = false;
                }
            });
        }
    } check_end{controller, generation};
    StatusUpdate update = probe_vault_status(controller.backend(), *path);
    controller.with_model([&](VaultModel& model) {
        // The result is applied only when no operation began or is running since the claim.
        // Otherwise it is discarded, and the operation's own status stands.
        if (model.generation == generation && !model.busy) {
            model.checking = false;
            apply_status_update(model, std::move(update));
        }
    });
}

} // namespace pellary
