// Pellary on windows.
#include "host/win32/no_window_host.h"
#include "lib/run_app.h"

int main() {
    pellary::host::win32::NoWindowHost framework;
    pellary::run_app(framework);
}
