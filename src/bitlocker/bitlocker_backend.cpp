#include "bitlocker/bitlocker_backend.h"

#include "bitlocker/disk_status.h"
#include "bitlocker/file_metadata.h"
#include "vhdx/vault_file.h"

#include <algorithm>
#include <thread>

namespace pellary {
namespace {

using Kind = VaultError::Kind;
using Clock = std::chrono::steady_clock;

std::unexpected<VaultError> error(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// An unlocked volume with protection on and a drive letter: what a finished unlock looks like.
std::optional<UnlockResult> unlocked_and_protected(const DiskStatus& status) {
    const auto* disk = std::get_if<AttachedDisk>(&status);
    if (disk == nullptr || !disk->is_protected || disk->is_suspended) {
        return std::nullopt;
    }
    return unlock_result_from_status(*disk);
}

// A sleep may end early (it does under Wine); the pause goes on until the clock says so, so
// the polls never come faster than their interval.
void pause_until(Clock::time_point until) {
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        std::this_thread::sleep_for(until - now);
    }
}

// Windows knows an attached image by the path it was attached from, also once no file is found
// there (renamed, its drive letter removed, its server gone): a path whose file is not found is
// still asked about. A query that fails while the file's location is not found failed for that
// alone, and nothing is attached from the path.
VaultResult<DiskStatus> query_vault_status(const ScriptRunner& runner, const WinPath& path,
                                           std::chrono::nanoseconds time_limit) {
    auto status = query_status(runner, path, time_limit);
    if (!status && status.error().kind() == Kind::Failed && vault_location_missing(path)) {
        return DetachedDisk{};
    }
    return status;
}

} // namespace

BitLockerBackend::BitLockerBackend(std::shared_ptr<const ScriptRunner> runner,
                                   BackendTimeouts timeouts)
    : runner_(std::move(runner)), status_timeout_(timeouts.status), lock_timeout_(timeouts.lock),
      detach_timeout_(timeouts.detach) {}

VaultResult<void> BitLockerBackend::check(const WinPath& path) {
    // Nothing is read at such a path either: a file found there is not the one Windows would see.
    if (!windows_can_attach_from(path)) {
        return error(Kind::Missing);
    }
    // First, as a pipe may not answer the metadata query; and Windows is never asked about it.
    if (auto disk_file = refuse_non_disk_file(path); !disk_file) {
        return disk_file;
    }
    if (!file_metadata_readable(path)) {
        return error(Kind::Missing);
    }
    auto kind = validate_vault_file(path);
    if (kind) {
        switch (*kind) {
        case VolumeKind::Protected:
            return {};
        case VolumeKind::Suspended:
            return error(Kind::Suspended);
        case VolumeKind::Unencrypted:
            return error(Kind::Unencrypted);
        }
    }
    // The file itself cannot tell; Windows may know the image attached.
    auto status = query_status(*runner_, path, status_timeout_);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    if (const auto* disk = std::get_if<AttachedDisk>(&*status)) {
        return protection_of(*disk);
    }
    return std::unexpected(std::move(kind.error()));
}

VaultResult<void> BitLockerBackend::verify_protection(const WinPath& path,
                                                      const std::optional<AttachedDisk>& disk) {
    if (disk) {
        return protection_of(*disk);
    }
    return check(path);
}

VaultResult<DiskStatus> BitLockerBackend::status(const WinPath& path) {
    if (!windows_can_attach_from(path)) {
        return DetachedDisk{};
    }
    if (auto disk_file = refuse_non_disk_file(path); !disk_file) {
        return std::unexpected(std::move(disk_file.error()));
    }
    return query_vault_status(*runner_, path, status_timeout_);
}

VaultResult<UnlockResult> BitLockerBackend::unlock(const WinPath& path, std::string_view password) {
    if (!windows_can_attach_from(path)) {
        return error(Kind::Missing);
    }
    // Held until the end, so the image keeps its place while Windows attaches it.
    auto held = open_vault_file(path);
    if (!held) {
        return std::unexpected(std::move(held.error()));
    }

    auto before = query_status(*runner_, path, status_timeout_);
    if (!before) {
        return std::unexpected(std::move(before.error()));
    }
    if (const auto* disk = std::get_if<AttachedDisk>(&*before)) {
        if (!disk->is_protected && !disk->is_suspended) {
            return error(Kind::Unencrypted);
        }
    } else if (auto checked = check(path); !checked && checked.error().kind() != Kind::Suspended) {
        return std::unexpected(std::move(checked.error()));
    }

    auto answer = runner_->run(ScriptOp::Unlock, path_request(path), password, unlock_time_limit);
    VaultError failure = VaultError::invalid_response();
    if (!answer) {
        const Kind kind = answer.error().kind();
        if (kind == Kind::Unencrypted || kind == Kind::Suspended || kind == Kind::BadPassword) {
            return std::unexpected(std::move(answer.error()));
        }
        failure = std::move(answer.error());
    } else if (auto record = parse_disk_status(path, *answer); record) {
        const auto* disk = std::get_if<AttachedDisk>(&*record);
        if (disk == nullptr) {
            return std::unexpected(VaultError::invalid_response());
        }
        if (disk->is_suspended) {
            // Protection was not restored: a clear key opens the volume.
            return error(Kind::Suspended);
        }
        if (!disk->is_protected) {
            return error(Kind::Unencrypted);
        }
        if (auto unlocked = unlock_result_from_status(*disk)) {
            return *unlocked;
        }
        return std::unexpected(VaultError::invalid_response());
    }

    // The script's run says nothing reliable; Windows may have unlocked the volume all the same.
    if (auto again = query_status(*runner_, path, status_timeout_); again) {
        if (auto unlocked = unlocked_and_protected(*again)) {
            return *unlocked;
        }
    }
    return std::unexpected(std::move(failure));
}

VaultResult<void> BitLockerBackend::lock(const WinPath& path) {
    // Nothing was attached from such a path, so there is nothing to lock.
    if (!windows_can_attach_from(path)) {
        return {};
    }
    auto held = open_vault_file(path);
    if (!held) {
        // An image may still be attached from a path whose file is not found: Windows tells, and
        // a query that fails only for the missing location leaves nothing to lock.
        if (held.error().kind() == Kind::Missing) {
            return lock_and_wait(path);
        }
        // Nothing is attached from a pipe, a device or a folder: there is nothing to lock, and
        // the window may close.
        if (!refuse_non_disk_file(path)) {
            return {};
        }
        // A file that cannot be opened or validated may still be attached; when Windows reports
        // it detached, or its query fails while the location is not found (a name the file
        // system reads otherwise than Windows), there is nothing to lock either.
        auto status = query_vault_status(*runner_, path, status_timeout_);
        if (status && std::holds_alternative<DetachedDisk>(*status)) {
            return {};
        }
        return std::unexpected(std::move(held.error()));
    }
    return lock_and_wait(path);
}

VaultResult<void> BitLockerBackend::lock_and_wait(const WinPath& path) const {
    auto first = query_vault_status(*runner_, path, lock_timeout_);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    if (std::holds_alternative<DetachedDisk>(*first)) {
        return {};
    }
    return lock_and_detach(path);
}

VaultResult<void> BitLockerBackend::lock_and_detach(const WinPath& path) const {
    if (auto locked = runner_->run(ScriptOp::Lock, path_request(path), std::nullopt, lock_timeout_);
        !locked) {
        // The script ends by asking about the image once more, which fails when its detach took
        // away the only thing that knew a missing file's path: the polls tell.
        if (locked.error().kind() != Kind::Failed || !vault_location_missing(path)) {
            return std::unexpected(std::move(locked.error()));
        }
    }

    const auto deadline = Clock::now() + detach_timeout_;
    const auto time_left = [&] {
        return std::max(
            std::chrono::nanoseconds::zero(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
    };
    std::optional<VaultError> remembered;
    for (;;) {
        const auto left = time_left();
        if (left == std::chrono::nanoseconds::zero()) {
            return std::unexpected(remembered.value_or(VaultError(Kind::DetachUnverified)));
        }
        auto poll = query_vault_status(*runner_, path, left);
        if (!poll) {
            if (poll.error().kind() == Kind::Timeout) {
                return std::unexpected(std::move(poll.error()));
            }
            // A later poll may still see the detach.
            remembered = std::move(poll.error());
        } else if (std::holds_alternative<DetachedDisk>(*poll)) {
            return {};
        } else {
            remembered.reset();
        }
        pause_until(Clock::now() +
                    std::min<std::chrono::nanoseconds>(detach_poll_interval, time_left()));
    }
}

} // namespace pellary
