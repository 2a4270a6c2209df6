/*
 * Turns the status script's JSON answer into a detached or attached record, refusing the whole
 * answer on any missing or ill-typed key. query_status runs the script with a {path} request and
 * passes its answer here. unlock_result_from_status turns an attached record that has a mount
 * point into an unlock result.
 */
#include "bitlocker/disk_status.h"

#include <cstdint>
#include <limits>

namespace pellary {
namespace {

// A missing key and a non-object answer both come out as null, so each caller tests for null just
// once.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

nlohmann::json path_request(const WinPath& path) {
    return nlohmann::json{{"path", path.text()}};
}

VaultResult<DiskStatus> query_status(const ScriptRunner& runner, const WinPath& path,
                                     std::chrono::nanoseconds time_limit) {
    auto status = runner.run(ScriptOp::Status, path_request(path), std::nullopt, time_limit);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    return parse_disk_status(path, *status);
}

VaultResult<DiskStatus> parse_disk_status(const WinPath& path, const nlohmann::json& status) {
    const auto invalid = [] { return std::unexpected(VaultError::invalid_response()); };

    const nlohmann::json* attached = member(status, "attached");
    if (attached == nullptr || !attached->is_boolean()) {
        return invalid();
    }
    if (!attached->get<bool>()) {
        return DetachedDisk{};
    }
    // Only a number written as a non-negative integer reads as unsigned: "-0", fractions and
    // exponents have other number types.
    const nlohmann::json* disk = member(status, "disk");
    // A disk number above the 32-bit range is refused (4294967296, for one), so the cast below
    // never truncates.
    if (disk == nullptr || !disk->is_number_unsigned() ||
        disk->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return invalid();
    }
    const std::string* lock_status = string_member(status, "lockStatus");
    const std::string* protection_status = string_member(status, "protectionStatus");
    const std::string* volume_status = string_member(status, "volumeStatus");
    if (lock_status == nullptr || protection_status == nullptr || volume_status == nullptr) {
        return invalid();
    }
    std::optional<std::string> drive_letter;
    // A missing or null driveLetter means no letter; any other value must be exactly one ASCII
    // letter and a colon, such as "E:", while "E:\" or "1:" make the answer invalid.
    if (const nlohmann::json* letter = member(status, "driveLetter");
        letter != nullptr && !letter->is_null()) {
        if (!letter->is_string()) {
            return invalid();
        }
        const std::string& text = letter->get_ref<const std::string&>();
        if (text.size() != 2 || !is_ascii_letter(text[0]) || text[1] != ':') {
            return invalid();
        }
        drive_letter = text;
    }

    AttachedDisk record;
    record.vault_path = path;
    record.disk_number = static_cast<std::uint32_t>(disk->get<std::uint64_t>());
    const bool locked = *lock_status == "Locked";
    const bool decrypted = *volume_status == "FullyDecrypted";
    // Locked or fully decrypted decides alone: locked and encrypted is protected, fully decrypted
    // is unprotected, and neither is suspended. Otherwise protectionStatus "On" means protected
    // and any other value suspended, so Unlocked, FullyEncrypted and Off give suspended.
    if (locked || decrypted) {
        record.is_protected = !decrypted;
        record.is_suspended = false;
    } else {
        record.is_protected = *protection_status == "On";
        record.is_suspended = !record.is_protected;
    }
    // Only an unlocked volume gets a mount point, its letter plus a backslash ("E:\"); a locked
    // one gets none even when a letter is reported.
    if (*lock_status == "Unlocked" && drive_letter) {
        record.mount_point = *drive_letter + "\\";
    }
    return record;
}

std::optional<UnlockResult> unlock_result_from_status(const AttachedDisk& disk) {
    if (!disk.mount_point) {
        return std::nullopt;
    }
    return UnlockResult{disk.vault_path, *disk.mount_point, disk.disk_number};
}

} // namespace pellary
