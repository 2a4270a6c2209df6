// The web-view application framework as start-up sees it: a builder that takes the program's
// three hooks, a build from the builder and the configuration record, and the event loop.
//
// linux: the GTK host over WebKitGTK (host/gtk). windows: the host over the system's WebView2
// runtime (host/win32), whose build fails with a sentence that names what is missing.
#pragma once

#include "host/app_configuration.h"
#include "host/application.h"
#include "host/call.h"
#include "host/window.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellary::host {

struct Builder {
    // Runs once on the main thread while the application is built, before any command.
    std::function<void(Application&)> setup;
    // Every event of every window, on the event-loop thread.
    std::function<void(const std::shared_ptr<Window>&, WindowEvent&)> window_event;
    // Every program command the page invokes; answers whether the name was handled.
    std::function<bool(Application&, const std::shared_ptr<Call>&)> command;
    // The connection to the display is lost: every window is gone and the event loop never runs
    // again. Called once, on the thread that found the loss, which blocks every other use of the
    // display; it may block but must not wait for work posted to the event loop nor use a
    // window. The process then ends with display_lost_exit_code. Optional; linux (X11) only.
    std::function<void(Application&)> display_lost;
};

// A program that lost its display did not end as asked: it ends with the code the toolkit's own
// reaction to that loss gives.
inline constexpr int display_lost_exit_code = 1;

// The environment variables that steer a framework's web engine (an inspector server, another
// engine binary, injected code). Start-up removes every variable whose name begins with one of
// `prefixes`, compared as it compares the runtime families it always removes, except `kept`.
struct EngineVariables {
    std::vector<std::u16string_view> prefixes;
    std::optional<std::u16string_view> kept;
};

class Framework {
public:
    virtual ~Framework() = default;
    // What start-up removes for this framework's engine, before any engine is made.
    [[nodiscard]] virtual EngineVariables engine_variables() const { return {}; }
    // Builds the application: runs the set-up hook and creates the configured windows.
    [[nodiscard]] virtual std::expected<std::shared_ptr<Application>, std::string>
    build(Builder builder, AppConfiguration configuration) = 0;
    // Runs the event loop on the calling thread until the application is asked to exit; answers
    // the exit code.
    [[nodiscard]] virtual int run(Application& application) = 0;
};

} // namespace pellary::host
