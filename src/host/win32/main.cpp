// Pellary on windows.
#include "host/win32/webview_host.h"
#include "lib/run_app.h"

int main() {
    // The framework lives on main's stack until run_app returns.
    pellary::host::win32::WebViewFramework framework;
    pellary::run_app(framework);
}
