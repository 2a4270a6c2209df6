/*
 * Builds the vault controller from a backend, a folder opener and the vault path loaded from the
 * settings file, and registers it with the application inside an App.
 */
#include "lib/setup.h"

#include "bitlocker/bitlocker_backend.h"
#include "lib/app.h"
#include "lib/explorer_opener.h"
#include "model/settings.h"

namespace pellary {

SetupParts production_parts() {
    // A single PowerShell runner is created and handed to the backend.
    auto runner = std::make_shared<const PowerShellRunner>();
    return {std::make_shared<BitLockerBackend>(std::move(runner), standard_timeouts),
            std::make_shared<ExplorerOpener>()};
}

void setup_state(host::Application& application, SetupParts parts) {
    std::optional<WinPath> settings_path = settings_file_path();
    VaultModel model;
    // Without a settings path the model keeps no vault path, and the controller also gets no path
    // to save to.
    if (settings_path) {
        model.vault_path = load_settings(*settings_path);
    }
    auto controller =
        std::make_shared<VaultController>(std::move(settings_path), std::move(parts.backend),
                                          std::move(parts.opener), std::move(model));
    application.manage(std::make_shared<App>(std::move(controller)));
}

} // namespace pellary
