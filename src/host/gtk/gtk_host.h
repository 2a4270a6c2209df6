// The linux window host: GTK 3 and WebKitGTK 4.1 under the toolkit-free host core.
//
// One GTK window per configured window, each with a web view that shows the embedded page from
// pellary://localhost/ under the content security policy, and the host bridge
// (window.pellaryHost) injected into its main frame. Only the page's own origin in the main
// frame reaches the commands; navigation elsewhere (a dropped file included) is refused, no
// other window opens, nothing is loaded from the network and the inspector is off. GTK is
// touched on the main thread only: work from other threads is posted to it.
//
// WebKitGTK reads variables of the families WEBKIT_ and JSC_ (JavaScriptCore's options): an
// inspector server that anyone on the machine may connect to, another web process binary,
// injected code. Start-up removes them all before the engine is made; a start by WebKitWebDriver
// keeps WEBKIT_INSPECTOR_SERVER, through which the driver reaches the program (automation.h).
//
// This header holds no GTK type, so that tests and benchmarks can drive the host.
#pragma once

#include "host/framework.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellary::host::gtk {

class GtkFramework final : public Framework {
public:
    // `driven`: started by WebKitWebDriver to be driven by a test (automation.h).
    explicit GtkFramework(bool driven = false) : driven_(driven) {}
    [[nodiscard]] EngineVariables engine_variables() const override;
    // Fails when there is no display to open.
    [[nodiscard]] std::expected<std::shared_ptr<Application>, std::string>
    build(Builder builder, AppConfiguration configuration) override;
    [[nodiscard]] int run(Application& application) override;

private:
    bool driven_;
};

// --- driving a built application, for tests and benchmarks (event-loop thread only) ---------

using ScriptResult = std::expected<std::string, std::string>; // JSON of the value, or the error

// Calls `body` as the body of an async function in the main frame of the window's page and
// hands over the JSON of what it resolves with.
void call_in_page(Application& application, const std::string& label, const std::string& body,
                  std::function<void(ScriptResult)> done);

// Runs `done` once the window's page has finished loading (at once when it has).
void when_page_loaded(Application& application, const std::string& label,
                      std::function<void()> done);

// The window's current URI.
[[nodiscard]] std::string page_uri(Application& application, const std::string& label);

// Asks to close the window, as its close button does.
void request_close(Application& application, const std::string& label);

// The window's size in logical pixels.
[[nodiscard]] std::optional<Size> window_size(Application& application, const std::string& label);

// Runs `done` once the window's page has loaded and painted a frame.
void when_page_painted(Application& application, const std::string& label,
                       std::function<void()> done);

// The file chooser the host shows, as the user sees it.
struct ChooserView {
    std::string title;
    std::string current_name;
    std::vector<std::string> filters;
    bool select_multiple = false;
    std::string parent_title; // of the window it is shown over
};
[[nodiscard]] std::optional<ChooserView> open_file_chooser();
// Chooses `host_path` in the open chooser and accepts it, or cancels it when none.
void answer_file_chooser(const std::optional<std::string>& host_path);

// Initialises GTK for a bare window; false without a display.
[[nodiscard]] bool init_toolkit();

// Runs a main loop until `start`'s `quit` is called.
void run_main_loop(const std::function<void(std::function<void()> quit)>& start);

// A bare WebKitGTK window of the given size showing `uri`, for comparison with the host: no
// bridge, no scheme, no policy. `painted` runs once its page has loaded and painted a frame;
// `close` destroys the window. GTK must be initialised.
class BareWebWindow {
public:
    BareWebWindow(const std::string& uri, Size size, std::function<void()> painted);
    ~BareWebWindow();
    BareWebWindow(const BareWebWindow&) = delete;
    BareWebWindow& operator=(const BareWebWindow&) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace pellary::host::gtk
