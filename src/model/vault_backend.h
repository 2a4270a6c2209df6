// The encrypted-disk operations the controller performs on the vault's image.
//
// One object, built once at set-up and shared by every thread; it keeps nothing between calls
// and takes no locks. Every operation blocks its caller (it may run Windows PowerShell for
// minutes) and answers its result or exactly one VaultError. A password is lent for one call:
// the backend never keeps or changes it; wiping it is the caller's duty.
#pragma once

#include "model/vault_error.h"
#include "model/vault_status.h"
#include "platform/win_path.h"

#include <optional>
#include <string_view>

namespace pellary {

class VaultBackend {
public:
    virtual ~VaultBackend() = default;

    // A new locked, detached vault at `path` protected by `password`.
    [[nodiscard]] virtual VaultResult<void> create(const WinPath& path,
                                                   std::string_view password) = 0;
    // `path` is a vault whose protection is on.
    [[nodiscard]] virtual VaultResult<void> check(const WinPath& path) = 0;
    [[nodiscard]] virtual VaultResult<UnlockResult> unlock(const WinPath& path,
                                                           std::string_view password) = 0;
    // Windows's current view of the image; changes nothing.
    [[nodiscard]] virtual VaultResult<DiskStatus> status(const WinPath& path) = 0;
    // Windows reports the image detached afterwards.
    [[nodiscard]] virtual VaultResult<void> lock(const WinPath& path) = 0;
    // Protection is on; with a record, decided from the record alone (see below).
    [[nodiscard]] virtual VaultResult<void>
    verify_protection(const WinPath& path, const std::optional<AttachedDisk>& disk) = 0;
};

// The answer of verify_protection for an attached record: the suspended flag first, then the
// protected flag. No disk work.
[[nodiscard]] VaultResult<void> protection_of(const AttachedDisk& disk);

// Passwords a new vault may take: at least 12 Unicode characters (scalar values, not UTF-16
// units). Empty when the password passes.
[[nodiscard]] std::optional<VaultError> new_password_problem(std::string_view password);

// Passwords that can reach Windows: not empty, and without carriage return, line feed or NUL.
[[nodiscard]] bool password_can_reach_windows(std::string_view password);

class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    // Starts File Explorer on the folder and returns without waiting for its window.
    [[nodiscard]] virtual IoResult<void> open(const WinPath& folder) = 0;
};

} // namespace pellary
