// The one thing Pellary remembers between runs: its vault's path, in settings.json under the
// roaming application-data folder of the application identifier.
#pragma once

#include "model/vault_controller.h"
#include "platform/win_path.h"

#include <optional>

namespace pellary {

// Names the settings folder; it must never change, or the remembered vault is lost.
inline constexpr char16_t application_identifier[] = u"net.pellary.desktop";

// <roaming app data>\<application identifier>\settings.json, or none without that folder.
[[nodiscard]] std::optional<WinPath> settings_file_path();

// The remembered vault path; none when the file is missing, is no file on a disk (a FIFO, a
// device: never waited for), or is unreadable in any way.
[[nodiscard]] std::optional<WinPath> load_settings(const WinPath& settings_path);

// Makes `path` the vault (status Unknown) and stores it in the settings file. A failed write is
// shown as the model's error text; the program goes on with the new path. A failed replace of
// the settings file removes the staging file settings.json.tmp.
void remember_vault(VaultController& controller, const WinPath& path);

} // namespace pellary
