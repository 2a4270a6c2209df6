// The linux program's start: the notice that its disks are simulated, the prefix with its
// stand-in programs, and the start-up over the GTK host, driven when WebKitWebDriver started it.
// It never returns.
#pragma once

#include "host/dialogs.h"

#include <memory>

namespace pellary::host::gtk {

// `dialogs`: a dialog facility in place of GTK's file chooser, for a test program; the program
// itself passes none.
[[noreturn]] void run_program(int argc, char** argv, std::shared_ptr<Dialogs> dialogs = nullptr);

} // namespace pellary::host::gtk
