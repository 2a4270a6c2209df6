// The commands that change the vault, each one operation: begun, worked without the model's
// mutex, its outcome stored, ended on every path. Backend failures become the error text.
#include "lib/vault_operations.h"

#include "lib/folder_reveal.h"
#include "lib/status_refresh.h"
#include "lib/vault_dialogs.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/win_constants.h"

namespace pellary {
namespace {

constexpr const char* wait_text =
    "Wait for the current Pellary operation to finish, then try again.";

bool has_vault(const VaultController& controller) {
    return controller.with_model(
        [](const VaultModel& model) { return model.vault_path.has_value(); });
}

// Read only once an operation is granted, so a vault chosen meanwhile cannot swap under it.
WinPath vault_path_of(const VaultController& controller) {
    return controller.with_model(
        [](const VaultModel& model) { return model.vault_path.value_or(WinPath()); });
}

void set_status(VaultController& controller, VaultStatus status) {
    controller.with_model([&](VaultModel& model) { model.status = std::move(status); });
}

// Anything at the path, a file or a folder, reached through links when it is one. A refusal to
// open it means something is there; any other failure means nothing is.
bool something_exists_at(const WinPath& path) {
    auto opened = open_anything(path);
    if (opened) {
        return true;
    }
    const auto code = opened.error().code();
    return code == win::error_access_denied || code == win::error_sharing_violation;
}

// The lock's own operation; none when it found another running and refused, the model then
// asking the user to wait.
std::optional<Operation> begin_lock(VaultController& controller, WhenBusy when_busy) {
    if (when_busy == WhenBusy::Wait) {
        return Operation::begin_when_idle(controller);
    }
    // One critical section: an operation that ends between the test and the store cannot leave
    // its own outcome overwritten by a stale "Wait" text.
    const bool busy = controller.with_model([](VaultModel& model) {
        if (model.busy) {
            model.error = wait_text;
        }
        return model.busy;
    });
    if (busy) {
        return std::nullopt;
    }
    auto operation = Operation::begin(controller, RequireClosed::No);
    if (!operation) {
        controller.set_error(wait_text);
    }
    return operation;
}

} // namespace

Snapshot refresh(VaultController& controller) {
    refresh_in_background(controller);
    return controller.build_snapshot();
}

Snapshot create_vault(VaultController& controller, const WinPath& path, Secret password) {
    auto operation = Operation::begin(controller, RequireClosed::Yes);
    if (!operation) {
        password.wipe();
        return controller.build_snapshot();
    }
    WinPath normalized = normalize_path(path);
    bool created = false;
    VaultResult<UnlockResult> outcome = [&]() -> VaultResult<UnlockResult> {
        if (auto made = controller.backend().create(normalized, password.view()); !made) {
            return std::unexpected(made.error());
        }
        created = true;
        // A folder made by the creation was not there to be resolved before: the vault is
        // unlocked and remembered at its real location.
        normalized = normalize_path(normalized);
        return controller.backend().unlock(normalized, password.view());
    }();
    password.wipe();
    if (!outcome) {
        // Only the new vault is remembered. A refused creation made nothing at the path, and
        // what stands there (often a file the user just agreed to replace) is not a vault: the
        // user's vault stays.
        if (created && something_exists_at(normalized)) {
            remember_vault(controller, normalized);
        }
        controller.set_error(outcome.error().message());
    } else {
        remember_vault(controller, normalized);
        set_status(controller, unlocked_status(*outcome));
        reveal_folder(controller, WinPath::from_utf8(outcome->mount_point));
    }
    operation.reset();
    return controller.build_snapshot();
}

Snapshot choose_existing_vault(VaultController& controller, host::Dialogs& dialogs,
                               const host::Window& parent) {
    const std::optional<WinPath> chosen = choose_vault_file(dialogs, parent);
    if (!chosen) {
        return controller.build_snapshot();
    }
    auto operation = Operation::begin(controller, RequireClosed::Yes);
    if (!operation) {
        return controller.build_snapshot();
    }
    const WinPath normalized = normalize_path(*chosen);
    if (auto checked = controller.backend().check(normalized); !checked) {
        controller.set_error(checked.error().message());
    } else {
        remember_vault(controller, normalized);
        refresh_status(controller);
    }
    operation.reset();
    return controller.build_snapshot();
}

Snapshot unlock(VaultController& controller, Secret password) {
    if (!has_vault(controller)) {
        password.wipe();
        return controller.build_snapshot();
    }
    auto operation = Operation::begin(controller, RequireClosed::No);
    if (!operation) {
        password.wipe();
        return controller.build_snapshot();
    }
    const WinPath path = vault_path_of(controller);
    VaultResult<UnlockResult> unlocked = controller.backend().unlock(path, password.view());
    password.wipe();
    if (!unlocked) {
        refresh_status(controller);
        controller.set_error(unlocked.error().message());
    } else {
        set_status(controller, unlocked_status(*unlocked));
        reveal_folder(controller, WinPath::from_utf8(unlocked->mount_point));
    }
    operation.reset();
    return controller.build_snapshot();
}

bool lock_vault(VaultController& controller, WhenBusy when_busy) {
    auto operation = begin_lock(controller, when_busy);
    if (!operation) {
        return false;
    }
    if (!has_vault(controller)) {
        return true;
    }
    const WinPath path = vault_path_of(controller);
    if (auto locked = controller.backend().lock(path); !locked) {
        set_status(controller, status::Unknown{});
        controller.set_error("Pellary could not verify that the encrypted disk detached.\n\n" +
                             locked.error().message());
        return false;
    }
    auto checked = controller.backend().check(path);
    if (checked) {
        set_status(controller, status::Locked{});
    } else if (checked.error().kind() == VaultError::Kind::Suspended) {
        set_status(controller, status::Suspended{});
    } else {
        set_status(controller, status::Unavailable{checked.error().message()});
    }
    return true;
}

Snapshot lock(VaultController& controller) {
    (void)lock_vault(controller);
    return controller.build_snapshot();
}

Snapshot reveal(VaultController& controller) {
    auto operation = Operation::begin(controller, RequireClosed::No);
    if (!operation) {
        return controller.build_snapshot();
    }
    refresh_status(controller);
    const auto mount_point =
        controller.with_model([](const VaultModel& model) -> std::optional<std::string> {
            if (const auto* unlocked = std::get_if<status::Unlocked>(&model.status)) {
                return unlocked->disk.mount_point;
            }
            return std::nullopt;
        });
    if (mount_point) {
        reveal_folder(controller, WinPath::from_utf8(*mount_point));
    }
    operation.reset();
    return controller.build_snapshot();
}

} // namespace pellary
