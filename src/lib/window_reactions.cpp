#include "lib/window_reactions.h"

#include "lib/app.h"
#include "lib/status_refresh.h"
#include "lib/vault_operations.h"
#include "model/snapshot.h"

#include <exception>
#include <thread>

namespace pellary {

void handle_window_event(const std::shared_ptr<host::Window>& window, host::WindowEvent& event) {
    switch (event.kind()) {
    case host::WindowEvent::Kind::CloseRequested: {
        // The window never closes on request: the program ends only through lock_for_exit.
        event.prevent_close();
        auto app = window->application().state<App>();
        if (!app || app->closing.exchange(true)) {
            return;
        }
        std::thread([controller = app->controller, window] {
            lock_for_exit(controller, window);
        }).detach();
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
                   const std::shared_ptr<host::Window>& window) {
    host::Application& application = window->application();
    bool locked = false;
    try {
        locked = lock_vault(*controller);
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
