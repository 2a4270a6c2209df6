// The application behind WebViewFramework: its windows, the message loop, the runtime, and the
// host core's window-side operations carried out on the main thread.
#pragma once

#include "host/app_configuration.h"
#include "host/application.h"
#include "host/framework.h"
#include "host/page_events.h"
#include "host/win32/com.h"
#include "host/win32/runtime_loader.h"
#include "host/win32/webview2.h"

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellary::host::win32 {

class HostApplication;

using Done = std::function<void(std::expected<void, std::string>)>;

// One top-level window with its web view. Lives on the main thread; handles to it may outlive
// the native window and then do nothing.
struct WebWindow {
    HostApplication* application = nullptr;
    WindowConfig config;
    HWND hwnd = nullptr;
    bool alive = true;
    ComPtr<webview2::ICoreWebView2Environment> environment;
    ComPtr<webview2::ICoreWebView2Controller> controller;
    ComPtr<webview2::ICoreWebView2> view;
    PageListeners listeners;
    bool recreating = false;
    bool lost = false;          // no web view can be made for it any more
    bool refusal_shown = false; // a box with the reason of a refused close is up
    bool awaiting_lock = false; // a held session end waits for the lock's answer
    std::shared_ptr<Window> handle;
};

class HostApplication final : public Application {
public:
    HostApplication(Builder builder, AppConfiguration configuration, RuntimeLibrary runtime,
                    WinPath user_data_folder);
    ~HostApplication() override;

    void emit(std::string_view event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    void exit(int code) override;
    void post(std::function<void()> work) override;
    [[nodiscard]] bool on_main_thread() const override;

    // Main thread only.
    [[nodiscard]] std::expected<void, std::string> start();
    [[nodiscard]] std::expected<void, std::string> create_window(const WindowConfig& config);
    [[nodiscard]] WebWindow* find(std::string_view label);
    // Pumps messages until `finished` holds or the loop is asked to quit.
    void pump_until(const std::function<bool()>& finished);
    int run_loop();
    void run_posted();

    // Makes the window's web view (a new environment first) and shows the page; `done` runs
    // on the main thread with the outcome.
    void create_web_view(WebWindow& window, Done done);
    // The web view is gone for good: close as the user would, then report and end. A close
    // the program refuses shows its reason in a message box; a close while it is up brings it
    // forward, and each close after it tries again. An exit while it is up (a lock for the
    // session's end succeeded) ends the box with the program.
    void lose_web_view(WebWindow& window, const std::string& error);
    // Sends a JSON message to the window's page.
    static void post_to_page(WebWindow& window, std::string json);
    // The program kept the window open: a held session end has its answer, and a window whose
    // page is gone shows the reason in a box of its own, one at a time.
    void close_refused(WebWindow& window, const std::string& reason);
    // WM_QUERYENDSESSION: answers whether the program holds the session's end for a lock.
    [[nodiscard]] bool hold_session_end(WebWindow& window);
    // WM_ENDSESSION for a session that ends: returns once the program may be ended.
    void end_session(WebWindow& window);

    [[nodiscard]] const AppConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] const Builder& builder() const { return builder_; }
    void hand_over(WebWindow& window, WindowEvent& event);

private:
    Builder builder_;
    AppConfiguration configuration_;
    RuntimeLibrary runtime_;
    WinPath user_data_folder_;
    DWORD main_thread_ = 0;
    HWND message_window_ = nullptr;
    std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::unique_ptr<WebWindow>> windows_;
    bool quitting_ = false;
    int exit_code_ = 0;
    std::optional<int> exit_after_refusal_; // an exit asked for while a refusal box was up
    std::optional<std::string> lost_;
};

// Wires the page, the navigation policy, the bridge and the failure handling of a new web view,
// sets its settings and starts the page; `done` runs once the page has been asked for.
void connect_web_view(WebWindow& window, Done done);

// The resource filter's answer for one request of the page's origin.
[[nodiscard]] ComPtr<webview2::ICoreWebView2WebResourceResponse>
page_response(webview2::ICoreWebView2Environment& environment,
              const AppConfiguration& configuration, std::u16string_view uri);

} // namespace pellary::host::win32
