// What the program does when its display is lost: no window is left to ask anything of and the
// event loop never runs again, so the vault is locked on the thread that found the loss, as a
// close would lock it, once an operation that runs has ended. Standard error says how it went.
#pragma once

#include "host/application.h"

namespace pellary {

// The display_lost hook of the framework's builder: blocks until the lock has answered.
void lock_on_display_loss(host::Application& application);

} // namespace pellary
