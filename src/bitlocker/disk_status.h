// Windows's answer about a vault image, read into the records the controller keeps.
//
// The status, unlock and lock scripts all take the request {path}. The status object they
// answer is read strictly: any key of the wrong type or form makes the whole answer
// InvalidResponse with an empty text, and no partial record is ever made.
#pragma once

#include "model/vault_error.h"
#include "model/vault_status.h"
#include "platform/win_path.h"
#include "powershell/script_runner.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace pellary {

// {"path": the path as text, with U+FFFD for what is not valid Unicode}.
[[nodiscard]] nlohmann::json path_request(const WinPath& path);

// Runs the status script; the runner's error or the parser's is answered unchanged.
[[nodiscard]] VaultResult<DiskStatus> query_status(const ScriptRunner& runner, const WinPath& path,
                                                   std::chrono::nanoseconds time_limit);

// The record of a status object; `path` becomes the record's vault path.
[[nodiscard]] VaultResult<DiskStatus> parse_disk_status(const WinPath& path,
                                                        const nlohmann::json& status);

// The unlocked vault of an attached record; none when the volume has no mount point.
[[nodiscard]] std::optional<UnlockResult> unlock_result_from_status(const AttachedDisk& disk);

} // namespace pellary
