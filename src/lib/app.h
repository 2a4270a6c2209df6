// The managed application object every command but choose_new_vault_path receives.
#pragma once

#include "model/vault_controller.h"

#include <atomic>
#include <memory>

namespace pellary {

struct App {
    explicit App(std::shared_ptr<VaultController> controller) : controller(std::move(controller)) {}
    const std::shared_ptr<VaultController> controller;
    // True while a lock-for-exit attempt runs.
    std::atomic<bool> closing{false};
};

} // namespace pellary
