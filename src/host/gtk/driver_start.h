// How a start by WebKitWebDriver is told apart from a person's start.
//
// The driver starts the browser binary it is given with the arguments of its capabilities and
// names its inspector port in WEBKIT_INSPECTOR_SERVER: a start with both the argument
// "--automation" and that variable is the driver's. Only the test program accepts it
// (automation.h); the shipped program refuses it and holds no automation at all, so nothing can
// take its window over.
#pragma once

#include <string_view>

namespace pellary::host::gtk {

// The driver's inspector server, the one engine variable a driven program keeps.
inline constexpr std::u16string_view driver_server_variable = u"WEBKIT_INSPECTOR_SERVER";

// Whether this process was started by WebKitWebDriver to be driven.
[[nodiscard]] bool started_by_webdriver(int argc, char** argv);

} // namespace pellary::host::gtk
