// How the program reacts to its window: a focus gain refreshes the vault's status and tells the
// page; a close request, or the session's end, locks the vault first and ends the program only
// when that succeeded. These reactions send the state event, and so does the end of every
// command's vault work.
#pragma once

#include "host/application.h"
#include "host/window.h"
#include "lib/vault_operations.h"
#include "model/vault_controller.h"

#include <memory>

namespace pellary {

inline constexpr const char* state_event = "pellary://state";

// The window-event hook: on the event-loop thread; starts threads and never blocks. A close
// request is always prevented first. The session's end starts the same lock and is held until
// it answers, unless no operation runs, no lock runs, and there is no vault or it is known to be
// locked. Its lock waits for an operation that runs, where a close's asks the user to wait.
void handle_window_event(const std::shared_ptr<host::Window>& window, host::WindowEvent& event);

// Body of the focus thread.
void refresh_and_emit(const std::shared_ptr<VaultController>& controller,
                      const std::shared_ptr<host::Window>& window);

// Body of the close thread: exits with code 0 after a successful lock (or without a vault);
// otherwise emits the state with its error, brings the main window back and tells the closed
// window that its close was refused, and why.
void lock_for_exit(const std::shared_ptr<VaultController>& controller,
                   const std::shared_ptr<host::Window>& window, WhenBusy when_busy);

void emit_state(host::Application& application, const VaultController& controller);

} // namespace pellary
