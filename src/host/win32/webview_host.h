// The windows window host: a top-level window per configured window, each filled by a web view
// of the system's WebView2 runtime, under the toolkit-free host core.
//
// The page is served from the embedded assets at http://pellary.localhost/ through a
// resource-request filter for that origin only (the policy as a response header, 404 for any
// other path, nothing read from disk). Navigation to any other origin is cancelled (frames and
// dropped files included), no other window opens, and the developer tools, default context
// menus, status bar, zoom control, host objects, built-in error page and browser accelerator
// keys are off. The bridge (window.pellaryHost) runs in the top frame and talks in JSON web
// messages, answered only when they come from the page's own origin.
//
// COM and the window live on the main thread, in a single-threaded apartment; work from other
// threads is posted to its message loop. A renderer that exits or hangs gets the page loaded
// again; when the runtime's browser process ends the web view is made anew, and when that
// fails the window is closed as the user would close it (the program locks the vault first),
// the error is shown in a message box and the program ends with a non-zero code. A close the
// program refuses then shows its reason in a message box owned by the window, which stays; a
// close while the box is up only brings it forward, each close after it tries again, and the
// program's last message waits until it is gone.
//
// The end of the user's session is a close nobody clicked: when the program holds it, the
// window answers WM_QUERYENDSESSION with a reason the system shows until the program ends, and
// at WM_ENDSESSION waits for the lock's answer before the system may end the process.
//
// This header holds no Windows type.
#pragma once

#include "host/framework.h"

namespace pellary::host::win32 {

// The exit code after the web view was lost for good.
inline constexpr int web_view_lost_exit_code = 3;

class WebViewFramework final : public Framework {
public:
    // Fails with a sentence that names what is missing: the runtime, its library, its entry
    // point, the runtime's start or the web view.
    [[nodiscard]] std::expected<std::shared_ptr<Application>, std::string>
    build(Builder builder, AppConfiguration configuration) override;
    [[nodiscard]] int run(Application& application) override;
};

} // namespace pellary::host::win32
