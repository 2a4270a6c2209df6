// Driving the program from an end-to-end test through WebKitWebDriver.
//
// The driver starts the browser binary it is given with the arguments of its capabilities and
// names its inspector port in WEBKIT_INSPECTOR_SERVER. Only a start with both the argument
// "--automation" and that variable lets the web context accept an automation session; a normal
// start (the desktop launcher, scripts/run) has neither, so nothing can take the window over.
#pragma once

#include <string>
#include <string_view>

namespace pellary::host::gtk {

// The driver's inspector server, the one engine variable a driven program keeps.
inline constexpr std::u16string_view driver_server_variable = u"WEBKIT_INSPECTOR_SERVER";

class GtkHostApplication;

// Whether this process was started by WebKitWebDriver to be driven.
[[nodiscard]] bool started_by_webdriver(int argc, char** argv);

// Allows automation on the default web context and hands the driver the main window's view.
void allow_automation(GtkHostApplication& application);

} // namespace pellary::host::gtk
