// The page's ten commands: recognised by name, their arguments decoded, their work placed on
// the right thread, and the answer or rejection sent back.
//
// get_state and dismiss_error are answered at once on the calling (event-loop) thread; the
// other eight become tasks whose work runs on the blocking pool, so the event loop never waits
// on vault work. A call is rejected only when its name is unknown, an argument is missing or
// of the wrong type, it needs a window and has none, or its work failed unexpectedly. When the
// vault work of a task has ended (every task but choose_new_vault_path), the state event tells
// every page the outcome before the answer goes to the caller.
#pragma once

#include "host/application.h"
#include "host/call.h"

#include <memory>

namespace pellary {

// Answers whether the name is one of the ten; for those it has answered the call or started
// the task that will.
bool dispatch_command(host::Application& application, const std::shared_ptr<host::Call>& call);

} // namespace pellary
