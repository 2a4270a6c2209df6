/*
 * Locks the vault on the thread that found the display lost, from the App state held by the
 * application, then reports the outcome on standard error in one line. Without that state there is
 * nothing to lock, and only the loss is reported.
 */
#include "lib/display_loss.h"

#include "lib/app.h"
#include "lib/vault_operations.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace pellary {

void lock_on_display_loss(host::Application& application) {
    auto app = application.state<App>();
    if (!app) {
        std::fputs("Pellary lost its display.\n", stderr);
        return;
    }
    VaultController& controller = *app->controller;
    bool locked = false;
    try {
        // A running operation (a move, an unlock, a close's own lock) goes on to its end first.
        locked = lock_vault(controller, WhenBusy::Wait);
    } catch (const std::exception& fault) {
        controller.set_error(fault.what());
    }
    // Read after the lock, so error holds what the lock or the catch stored; remembered tells a
    // known vault from none.
    const auto [remembered, error] = controller.with_model([](const VaultModel& model) {
        return std::pair(model.vault_path.has_value(), model.error.value_or(std::string()));
    });
    if (!locked) {
        std::fprintf(stderr, "Pellary lost its display and could not lock its vault: %s\n",
                     error.c_str());
    } else if (remembered) {
        std::fputs("Pellary lost its display; its vault is locked.\n", stderr);
    } else {
        std::fputs("Pellary lost its display.\n", stderr);
    }
}

} // namespace pellary
