// A web-view window of the application and the events it reports.
//
// The window-toolkit half of the host makes one Window per native window and hands its events
// to the program's window-event handler on the event-loop thread. A close request goes ahead
// unless the handler prevents it; the end of the user's session goes ahead at once unless the
// handler holds it, until the program ends or reports its close refused. A Window handle may be
// kept and used from any thread: its operations are carried out on the event-loop thread, and each
// fails quietly when the native window is gone.
#pragma once

#include <cstdint>
#include <string>

namespace pellary::host {

class Application;

class Window {
public:
    virtual ~Window() = default;
    [[nodiscard]] virtual std::string label() const = 0;
    // The application this window belongs to; it outlives every handle of its windows.
    [[nodiscard]] virtual Application& application() const = 0;
    // Brings the window back from the minimised state.
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    // The program kept the window open after a close request, for `reason`. The page learns it
    // from the program's own state; only a window whose page is gone for good shows it, in a
    // message box it owns.
    virtual void close_refused(const std::string& reason) { (void)reason; }
};

class WindowEvent {
public:
    enum class Kind : std::uint8_t {
        CloseRequested,
        // The user's session is ending (sign-out, shutdown): a close nobody clicked.
        SessionEnding,
        Focused,
        Unfocused,
        Moved,
        Resized,
        Destroyed,
    };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    [[nodiscard]] Kind kind() const { return kind_; }

    // Keeps the window open after a close request, or holds the session's end; meaningless for
    // other events.
    void prevent_close() { close_prevented_ = true; }
    [[nodiscard]] bool close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    bool close_prevented_ = false;
};

} // namespace pellary::host
