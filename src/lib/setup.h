// The set-up hook: builds the controller with its backend and opener, from the remembered
// settings, and registers the App before the page can call any command.
#pragma once

#include "host/application.h"
#include "model/vault_backend.h"

#include <memory>

namespace pellary {

struct SetupParts {
    std::shared_ptr<VaultBackend> backend;
    std::shared_ptr<FolderOpener> opener;
};

// The backend and opener the program runs with.
[[nodiscard]] SetupParts production_parts();

// Always succeeds: without an application-data folder the program runs without persistence.
void setup_state(host::Application& application, SetupParts parts = production_parts());

} // namespace pellary
