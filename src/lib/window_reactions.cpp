#include "lib/window_reactions.h"

#include "lib/app.h"
#include "lib/status_refresh.h"
#include "lib/vault_operations.h"
#include "model/snapshot.h"

#include <exception>
#include <thread>
#include <variant>

namespace pellary {

namespace {

// Starts the lock-for-exit thread unless an attempt already runs.
void start_lock_for_exit(App& app, const std::shared_ptr<host::Window>& window,
                         WhenBusy when_busy) {
    if (app.closing.exchange(true)) {
        return;
    }
    std::thread([controller = app.controller, window, when_busy] {
        lock_for_exit(controller, window, when_busy);
    }).detach();
}

// Whether the vault may be open, or be opened by an operation that runs (a creation makes one
// where none was): only a vault known to be locked, or none, with no operation running, lets
// the session end without a lock.
bool may_be_unlocked(const VaultController& controller) {
    return controller.with_model([](const VaultModel& model) {
        return model.busy || (model.vault_path.has_value() &&
                              !std::holds_alternative<status::Locked>(model.status));
    });
}

} // namespace

void handle_window_event(const std::shared_ptr<host::Window>& window, host::WindowEvent& event) {
    switch (event.kind()) {
    case host::WindowEvent::Kind::CloseRequested: {
        // The window never closes on request: the program ends only through lock_for_exit.
        // During an operation the user is asked to wait and close again.
        event.prevent_close();
        if (auto app = window->application().state<App>()) {
            start_lock_for_exit(*app, window, WhenBusy::Refuse);
        }
        return;
    }
    case host::WindowEvent::Kind::SessionEnding: {
        // A close the user did not click: held until the lock has answered, when there may be
        // anything to lock or a lock already runs. Nobody can be asked to wait: an operation
        // that runs ends first, then its vault is locked.
        auto app = window->application().state<App>();
        if (!app || (!app->closing.load() && !may_be_unlocked(*app->controller))) {
            return;
        }
        event.prevent_close();
        start_lock_for_exit(*app, window, WhenBusy::Wait);
        return;
    }
    case host::WindowEvent::Kind::Focused: {
        auto app = window->application().state<App>();
        if (!app) {
            return;
        }
        std::thread([controller = app->controller, window] {
            refresh_and_emit(controller, window);
        }).detach();
        return;
    }
    default:
        return;
    }
}

void refresh_and_emit(const std::shared_ptr<VaultController>& controller,
                      const std::shared_ptr<host::Window>& window) {
    try {
        refresh_in_background(*controller);
    } catch (const std::exception&) {
        // The refresh ended its check; the state emitted below is what is known.
    }
    emit_state(window->application(), *controller);
}

void lock_for_exit(const std::shared_ptr<VaultController>& controller,
                   const std::shared_ptr<host::Window>& window, WhenBusy when_busy) {
    host::Application& application = window->application();
    bool locked = false;
    try {
        locked = lock_vault(*controller, when_busy);
    } catch (const std::exception& fault) {
        // A thread that cannot start inside the backend must not end the program with the
        // vault open: the close counts as failed and the window comes back with the text.
        controller->set_error(fault.what());
    }
    // The lock's own error, read before a refresh beside this thread could replace it.
    const auto error = controller->with_model([](const VaultModel& model) { return model.error; });
    if (auto app = application.state<App>()) {
        app->closing.store(false);
    }
    if (locked) {
        application.exit(0);
        return;
    }
    emit_state(application, *controller);
    if (auto main = application.window("main")) {
        main->unminimize();
        main->set_focus();
    }
    window->close_refused(error.value_or(std::string()));
}

void emit_state(host::Application& application, const VaultController& controller) {
    application.emit(state_event, to_json(controller.build_snapshot()));
}

} // namespace pellary
