// The controller's shared state: the vault model behind one mutex, and the operation protocol
// that keeps the user's operations one at a time.
//
// Every function here takes the mutex once, copies or changes a few fields, and releases it; no
// caller holds it across a backend call, a dialog or file work. The settings path, backend and
// opener never change after construction.
#pragma once

#include "model/snapshot.h"
#include "model/vault_backend.h"
#include "model/vault_status.h"
#include "platform/win_path.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pellary {

struct VaultModel {
    std::optional<WinPath> vault_path;
    std::optional<std::string> error;
    VaultStatus status = status::Unknown{};
    std::uint64_t generation = 0;
    bool busy = false;
    bool checking = false;
};

enum class RequireClosed { No, Yes };

class VaultController {
public:
    VaultController(std::optional<WinPath> settings_path, std::shared_ptr<VaultBackend> backend,
                    std::shared_ptr<FolderOpener> opener, VaultModel model = {});

    [[nodiscard]] const std::optional<WinPath>& settings_path() const { return settings_path_; }
    [[nodiscard]] VaultBackend& backend() const { return *backend_; }
    [[nodiscard]] FolderOpener& opener() const { return *opener_; }

    [[nodiscard]] Snapshot build_snapshot() const;
    // Granted: generation + 1, busy set, checking and the error cleared. Refused while busy, and
    // with RequireClosed::Yes also while a vault is set whose status is Unknown or Unlocked.
    [[nodiscard]] bool begin_operation(RequireClosed require_closed);
    // Waits, without the mutex, while an operation runs; then grants one as
    // begin_operation(RequireClosed::No) does, in the same critical section as the wait's end.
    void begin_operation_when_idle();
    void end_operation();
    void set_error(std::string text);
    void clear_error();

    // Runs `change` on the model under the mutex. For the few writers beyond the ones above;
    // `change` must be quick and must not call back into the controller.
    template <typename Change>
    decltype(auto) with_model(Change&& change) {
        std::lock_guard lock(mutex_);
        return change(model_);
    }
    template <typename Read>
    decltype(auto) with_model(Read&& read) const {
        std::lock_guard lock(mutex_);
        return read(model_);
    }

private:
    // Under the mutex.
    void grant_operation();

    const std::optional<WinPath> settings_path_;
    const std::shared_ptr<VaultBackend> backend_;
    const std::shared_ptr<FolderOpener> opener_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    VaultModel model_;
};

// A granted operation. Ends it when it goes away, on every path, faults included, so a failed
// body cannot leave the vault busy for ever.
class Operation {
public:
    [[nodiscard]] static std::optional<Operation> begin(VaultController& controller,
                                                        RequireClosed require_closed);
    // Granted once the operation that runs, if any, has ended.
    [[nodiscard]] static Operation begin_when_idle(VaultController& controller);
    Operation(Operation&& other) noexcept
        : controller_(std::exchange(other.controller_, nullptr)) {}
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    Operation& operator=(Operation&&) = delete;
    ~Operation() {
        if (controller_ != nullptr) {
            controller_->end_operation();
        }
    }

private:
    explicit Operation(VaultController& controller) : controller_(&controller) {}
    VaultController* controller_;
};

// The file stem of a vault path, as the page names the vault; "Pellary" when it has none.
[[nodiscard]] std::string display_name_of(const WinPath& path);

} // namespace pellary
