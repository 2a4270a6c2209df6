// What the program knows of the vault: Windows's view of its image (DiskStatus), the outcome of
// an unlock (UnlockResult), and the last established status the page is shown (VaultStatus).
#pragma once

#include "platform/win_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pellary {

struct DetachedDisk {
    friend bool operator==(const DetachedDisk&, const DetachedDisk&) = default;
};

struct AttachedDisk {
    WinPath vault_path;
    // One letter, a colon and a backslash; only while the volume is unlocked and lettered.
    std::optional<std::string> mount_point;
    std::uint32_t disk_number = 0;
    bool is_protected = false;
    bool is_suspended = false;
    friend bool operator==(const AttachedDisk&, const AttachedDisk&) = default;
};

using DiskStatus = std::variant<DetachedDisk, AttachedDisk>;

struct UnlockResult {
    WinPath vault_path;
    std::string mount_point;
    std::uint32_t disk_number = 0;
    friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};

namespace status {
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Locked {
    friend bool operator==(const Locked&, const Locked&) = default;
};
struct Suspended {
    friend bool operator==(const Suspended&, const Suspended&) = default;
};
struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct Unlocked {
    AttachedDisk disk;
    friend bool operator==(const Unlocked&, const Unlocked&) = default;
};
} // namespace status

using VaultStatus = std::variant<status::Unknown, status::Locked, status::Suspended,
                                 status::Unavailable, status::Unlocked>;

// A vault the unlock script has just opened is recorded as protected and not suspended.
[[nodiscard]] VaultStatus unlocked_status(const UnlockResult& result);

} // namespace pellary
