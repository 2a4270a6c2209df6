#include "lib/display_loss.h"

#include "lib/app.h"
#include "lib/vault_operations.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace pellary {
namespace {

// How often the end of a running operation is looked for. The controller signals no end: the
// page learns of it from the operation's own answer.
constexpr auto operation_poll = std::chrono::milliseconds(100);

bool operation_runs(const VaultController& controller) {
    return controller.with_model([](const VaultModel& model) { return model.busy; });
}

// A running operation (a move, an unlock, a close's own lock) goes on to its end first, and so
// does one that begins meanwhile from a command the page sent before the loss. Answers whether
// the vault is locked, or none is remembered.
bool lock_after_operations(VaultController& controller) {
    for (;;) {
        while (operation_runs(controller)) {
            std::this_thread::sleep_for(operation_poll);
        }
        if (lock_vault(controller)) {
            return true;
        }
        if (!operation_runs(controller)) {
            return false;
        }
    }
}

} // namespace

void lock_on_display_loss(host::Application& application) {
    auto app = application.state<App>();
    if (!app) {
        std::fputs("Pellary lost its display.\n", stderr);
        return;
    }
    VaultController& controller = *app->controller;
    bool locked = false;
    try {
        locked = lock_after_operations(controller);
    } catch (const std::exception& fault) {
        controller.set_error(fault.what());
    }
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
