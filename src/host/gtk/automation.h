// Driving the program from an end-to-end test through WebKitWebDriver: only the test program
// links this (tests/e2e); the shipped program holds none of it and refuses a start by the driver
// (driver_start.h).
#pragma once

namespace pellary::host::gtk {

class GtkHostApplication;

// Allows automation on the default web context and hands the driver the main window's view.
void allow_automation(GtkHostApplication& application);

} // namespace pellary::host::gtk
