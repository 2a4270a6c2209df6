// The GTK application behind GtkFramework: its windows, the event loop, and the host core's
// window-side operations carried out on the main thread.
#pragma once

#include "host/app_configuration.h"
#include "host/application.h"
#include "host/framework.h"
#include "host/page_events.h"

#include <expected>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <webkit2/webkit2.h>

namespace pellary::host::gtk {

class GtkHostApplication;

// One window with its web view. Lives on the main thread; handles to it (GtkWindowHandle) may
// outlive the native window and then do nothing.
struct WebWindow {
    GtkHostApplication* application = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool alive = true;
    bool loaded = false;
    std::vector<std::function<void()>> on_loaded;
    PageListeners listeners;
    std::shared_ptr<Window> handle;
};

class GtkHostApplication final : public Application {
public:
    GtkHostApplication(Builder builder, AppConfiguration configuration, std::string bridge_key,
                       bool driven = false);

    void emit(std::string_view event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    void exit(int code) override;
    void post(std::function<void()> work) override;
    [[nodiscard]] bool on_main_thread() const override;

    // Main thread only.
    void create_window(const WindowConfig& config);
    [[nodiscard]] WebWindow* find(std::string_view label);
    // Tells every window that the user's session ends.
    void end_session();
    // Runs the event loop; while it runs, the signals that end a session end it for the windows.
    int run_loop();

    [[nodiscard]] const AppConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] const Builder& builder() const { return builder_; }
    // The key of the bridge in the top frame of this application's pages (bridge_script.h).
    [[nodiscard]] const std::string& bridge_key() const { return bridge_key_; }

    // A test program started by WebKitWebDriver to be driven (automation.h); its views are
    // controllable.
    [[nodiscard]] bool driven() const { return driven_; }

private:
    Builder builder_;
    AppConfiguration configuration_;
    std::string bridge_key_;
    std::thread::id main_thread_;
    std::vector<std::unique_ptr<WebWindow>> windows_;
    int exit_code_ = 0;
    bool quitting_ = false;
    bool driven_ = false;
};

// Registers the page scheme on the web context (once per process).
void register_page_scheme(GtkHostApplication& application, WebKitWebContext* context);

// A new random bridge key: 32 hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::string> make_bridge_key();

// Wires the bridge, the navigation policy and the window events of a new window.
void connect_web_window(WebWindow& window);

// The session ends for the window: it closes at once unless the program holds the end, and then
// stays until the program ends or keeps it after a failed lock.
void end_session(WebWindow& window);

} // namespace pellary::host::gtk
