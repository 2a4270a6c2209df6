// The vault backend over Windows PowerShell and the image inspection.
//
// BitLockerBackend asks Windows about the vault image by running the status, unlock, lock and
// format scripts through its ScriptRunner, and reads the vault file itself through the image
// inspection before it trusts it. It holds only its runner and its three time limits, keeps
// nothing between calls and takes no locks, so any number of operations may run at once.
//
// The file handle that unlock and lock open first is held until they return, so the image
// cannot be moved or deleted while Windows attaches, unlocks or locks it.
#pragma once

#include "model/vault_backend.h"
#include "powershell/script_runner.h"

#include <chrono>
#include <memory>

namespace pellary {

struct BackendTimeouts {
    std::chrono::nanoseconds status; // every status query of status, check and unlock
    std::chrono::nanoseconds lock;   // the first query of a lock, and its lock script
    std::chrono::nanoseconds detach; // the window after the lock script for the detach to show
};

inline constexpr BackendTimeouts standard_timeouts{
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(20)};

// Time limits of single script runs.
inline constexpr std::chrono::seconds unlock_time_limit(120);
inline constexpr std::chrono::seconds format_time_limit(600);
// The longest pause between two status polls of the detach window.
inline constexpr std::chrono::milliseconds detach_poll_interval(200);

class BitLockerBackend final : public VaultBackend {
public:
    BitLockerBackend(std::shared_ptr<const ScriptRunner> runner, BackendTimeouts timeouts);

    [[nodiscard]] VaultResult<void> create(const WinPath& path, std::string_view password) override;
    [[nodiscard]] VaultResult<void> check(const WinPath& path) override;
    [[nodiscard]] VaultResult<UnlockResult> unlock(const WinPath& path,
                                                   std::string_view password) override;
    [[nodiscard]] VaultResult<DiskStatus> status(const WinPath& path) override;
    [[nodiscard]] VaultResult<void> lock(const WinPath& path) override;
    [[nodiscard]] VaultResult<void>
    verify_protection(const WinPath& path, const std::optional<AttachedDisk>& disk) override;

    // Locks and detaches the image when Windows reports it attached, then waits for the detach
    // to show.
    [[nodiscard]] VaultResult<void> lock_and_wait(const WinPath& path) const;
    // Runs the lock script without asking first, so that an image is detached whatever its disk
    // holds (the status query refuses a disk without exactly one data partition), then waits
    // for the detach to show: the clean-up of a failed creation, and the second half of
    // lock_and_wait.
    [[nodiscard]] VaultResult<void> lock_and_detach(const WinPath& path) const;

    // The work of create on its staging file, from making the image to its rename to `target`.
    [[nodiscard]] VaultResult<void> create_staged_vault(const WinPath& staging,
                                                        std::string_view password,
                                                        const WinPath& target) const;

private:
    const std::shared_ptr<const ScriptRunner> runner_;
    const std::chrono::nanoseconds status_timeout_;
    const std::chrono::nanoseconds lock_timeout_;
    const std::chrono::nanoseconds detach_timeout_;
};

} // namespace pellary
