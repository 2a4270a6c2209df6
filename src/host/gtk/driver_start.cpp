/*
 * Reports a driver start only when WEBKIT_INSPECTOR_SERVER is set and not empty and some argument
 * after the program name is exactly "--automation".
 */
#include "host/gtk/driver_start.h"

#include <cstdlib>
#include <string_view>

namespace pellary::host::gtk {

bool started_by_webdriver(int argc, char** argv) {
    const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
    if (server == nullptr || *server == '\0') {
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string_view("--automation") == argv[i]) {
            return true;
        }
    }
    return false;
}

} // namespace pellary::host::gtk
