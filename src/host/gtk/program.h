// The linux program's start: the notice that its disks are simulated, the prefix with its
// stand-in programs, and the start-up over the GTK host. It never returns.
#pragma once

#include "host/dialogs.h"
#include "host/gtk/gtk_host.h"

#include <memory>

namespace pellary::host::gtk {

// What only a test program brings to the start. The shipped program brings none: it shows GTK's
// file chooser, and a start by WebKitWebDriver (driver_start.h) ends it at once with a message
// on standard error and exit code 101, before anything is made.
struct TestSeams {
    // A dialog facility in place of GTK's file chooser.
    std::shared_ptr<Dialogs> dialogs;
    // Automation, allowed when WebKitWebDriver started the program.
    AllowAutomation allow_automation = nullptr;
};

[[noreturn]] void run_program(int argc, char** argv, TestSeams seams = {});

} // namespace pellary::host::gtk
