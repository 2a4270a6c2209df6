// Driving a built GTK application's pages and dialogs, for the host's tests and benchmarks
// (event-loop thread only). They reach into the host's windows, so they live with the tests and
// never in the program.
#pragma once

#include "host/app_configuration.h"
#include "host/application.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellary::host::gtk {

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

// Right-clicks the window's page at (x, y), as the user does, and hands over the entries of the
// context menu the page then offers ("Back", "Forward", "Stop", "Reload", "separator" or
// "action <number>" for the others) without showing it: no entries when no menu is offered,
// nothing at all when the page never saw the click.
void context_menu_at(Application& application, const std::string& label, int x, int y,
                     std::function<void(std::optional<std::vector<std::string>>)> done);

// The window's size in logical pixels.
[[nodiscard]] std::optional<Size> window_size(Application& application, const std::string& label);

// Runs `done` once the window's page has loaded and painted a frame, with whether every font
// the page declares had loaded by then.
using Painted = std::function<void(bool fonts_loaded)>;
void when_page_painted(Application& application, const std::string& label, Painted done);

// Destroys the window with its web view at once, past the program's close reaction, as the
// program's end leaves it; the application then ends its event loop.
void destroy_window(Application& application, const std::string& label);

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

// Follows, while it lives, the JavaScript contexts in which the engine hands the windows' page
// messages to the host: how many of them something still holds.
class MessageContexts {
public:
    MessageContexts();
    ~MessageContexts();
    MessageContexts(const MessageContexts&) = delete;
    MessageContexts& operator=(const MessageContexts&) = delete;

    [[nodiscard]] std::size_t held() const;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// Initialises GTK for a bare window; false without a display.
[[nodiscard]] bool init_toolkit();

// Runs a main loop until `start`'s `quit` is called.
void run_main_loop(const std::function<void(std::function<void()> quit)>& start);

// A bare WebKitGTK window of the given size showing the page `index.html` of `page_folder`, for
// comparison with the host: no bridge, no policy, and the folder's files served as they are
// through a scheme of its own (`bare:`, where the page's font loads as in the host; from file:
// it would not). `painted` runs once its page has loaded and painted a frame; destroying it
// destroys the window. GTK must be initialised; one folder per process.
class BareWebWindow {
public:
    BareWebWindow(const std::string& page_folder, Size size, Painted painted);
    ~BareWebWindow();
    BareWebWindow(const BareWebWindow&) = delete;
    BareWebWindow& operator=(const BareWebWindow&) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace pellary::host::gtk
