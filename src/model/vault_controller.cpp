/*
 * Builds the page's snapshot and runs the operation protocol over one mutex-guarded VaultModel.
 * begin_operation and begin_operation_when_idle both reach grant_operation under the lock, which
 * marks the model busy. end_operation clears busy and wakes waiters on idle_. Operation ties a
 * granted operation to its lifetime, so its destructor calls end_operation. The snapshot maps the
 * model's status variant to a page kind and sentence through kind_of. It also derives whether a
 * new vault may be chosen.
 */
#include "model/vault_controller.h"

#include "platform/text.h"

namespace pellary {
namespace {

struct KindAndText {
    const char* kind;
    const char* text;
};

// Maps each status alternative to the page's kind and sentence, and std::visit picks the overload.
KindAndText kind_of(const VaultStatus& vault_status) {
    struct Visitor {
        KindAndText operator()(const status::Unknown&) const {
            return {"unknown", "Lock state could not be verified."};
        }
        KindAndText operator()(const status::Locked&) const {
            return {"locked", "Locked and encrypted."};
        }
        KindAndText operator()(const status::Suspended&) const {
            return {"suspended",
                    "Not protected: BitLocker protection is suspended. Unlock to restore it."};
        }
        KindAndText operator()(const status::Unavailable&) const {
            return {"unavailable", "Vault unavailable."};
        }
        KindAndText operator()(const status::Unlocked& unlocked) const {
            // An unlocked disk with no mount point is still attached but has no letter, so it is
            // shown as "recovery" and the user is asked to finish locking.
            if (unlocked.disk.mount_point) {
                return {"unlocked", "Unlocked. Lock or close Pellary to secure it."};
            }
            return {"recovery", "Finish locking to release the encrypted disk."};
        }
    };
    return std::visit(Visitor{}, vault_status);
}

// Locked, Suspended and Unavailable count as closed; Unknown and Unlocked do not, because the
// image may still be attached.
bool is_closed(const VaultStatus& vault_status) {
    return std::holds_alternative<status::Locked>(vault_status) ||
           std::holds_alternative<status::Suspended>(vault_status) ||
           std::holds_alternative<status::Unavailable>(vault_status);
}

} // namespace

std::string display_name_of(const WinPath& path) {
    auto stem = path.stem();
    // A path without a stem falls back to the program's name; the conversion is lossy, so bad
    // UTF-16 units are replaced rather than failing.
    return stem ? to_utf8_lossy(*stem) : std::string("Pellary");
}

VaultController::VaultController(std::optional<WinPath> settings_path,
                                 std::shared_ptr<VaultBackend> backend,
                                 std::shared_ptr<FolderOpener> opener, VaultModel model)
    : settings_path_(std::move(settings_path)), backend_(std::move(backend)),
      opener_(std::move(opener)), model_(std::move(model)) {}

Snapshot VaultController::build_snapshot() const {
    // The whole snapshot is read under one lock so the page never mixes fields from two moments.
    std::lock_guard lock(mutex_);
    Snapshot snapshot;
    if (!model_.vault_path) {
        snapshot.display_name = "Pellary";
        snapshot.kind = "none";
        snapshot.status_text = "Private files, unavailable when closed.";
    } else {
        const KindAndText kind = kind_of(model_.status);
        snapshot.vault_path = model_.vault_path->text();
        snapshot.display_name = display_name_of(*model_.vault_path);
        snapshot.kind = kind.kind;
        // While checking, the sentence is replaced but the kind still reflects the last known
        // status.
        snapshot.status_text = model_.checking ? "Checking vault\u2026" : kind.text;
    }
    if (const auto* unavailable = std::get_if<status::Unavailable>(&model_.status)) {
        snapshot.reason = unavailable->reason;
    }
    if (const auto* unlocked = std::get_if<status::Unlocked>(&model_.status)) {
        snapshot.mount_point = unlocked->disk.mount_point;
    }
    snapshot.busy = model_.busy;
    snapshot.checking = model_.checking;
    // A vault may be chosen only when nothing runs or checks, and there is either no vault or a
    // closed one.
    snapshot.can_choose_vault =
        !model_.busy && !model_.checking && (!model_.vault_path || is_closed(model_.status));
    snapshot.error = model_.error;
    return snapshot;
}

bool VaultController::begin_operation(RequireClosed require_closed) {
    std::lock_guard lock(mutex_);
    if (model_.busy) {
        return false;
    }
    // With no vault path set, the closed requirement is met whatever the status holds.
    if (require_closed == RequireClosed::Yes && model_.vault_path &&
        (std::holds_alternative<status::Unknown>(model_.status) ||
         std::holds_alternative<status::Unlocked>(model_.status))) {
        return false;
    }
    grant_operation();
    return true;
}

void VaultController::begin_operation_when_idle() {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex while blocked and rechecks busy on every wake, so spurious wakes
    // are harmless.
    idle_.wait(lock, [this] { return !model_.busy; });
    // Granting before the lock is released means no other begin_operation can claim the idle
    // moment first.
    grant_operation();
}

void VaultController::grant_operation() {
    ++model_.generation; // wraps to 0 after the largest value; only equality matters
    model_.busy = true;
    model_.checking = false;
    model_.error.reset();
}

void VaultController::end_operation() {
    {
        std::lock_guard lock(mutex_);
        // Busy is cleared under the lock, and waiters are notified after it is released. Every
        // waiter wakes, but the first to grant sets busy again, so the others go back to waiting.
        model_.busy = false;
    }
    idle_.notify_all();
}

void VaultController::set_error(std::string text) {
    std::lock_guard lock(mutex_);
    model_.error = std::move(text);
}

void VaultController::clear_error() {
    std::lock_guard lock(mutex_);
    model_.error.reset();
}

std::optional<Operation> Operation::begin(VaultController& controller,
                                          RequireClosed require_closed) {
    // A refused grant yields no Operation, so nothing is ended on its behalf.
    if (!controller.begin_operation(require_closed)) {
        return std::nullopt;
    }
    return Operation(controller);
}

Operation Operation::begin_when_idle(VaultController& controller) {
    controller.begin_operation_when_idle();
    return Operation(controller);
}

} // namespace pellary
