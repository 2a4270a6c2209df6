// Driving a built application's pages, for tests and benchmarks of the host.
#include "host/gtk/gtk_application.h"
#include "host/gtk/gtk_host.h"

namespace pellary::host::gtk {
namespace {

// static_cast does no runtime check; the application passed to these probes must be a
// GtkHostApplication.
GtkHostApplication& gtk_of(Application& application) {
    return static_cast<GtkHostApplication&>(application);
}

// Takes back the heap callback made by call_in_page, so it is deleted on every path. A failure
// passes the engine's message, or "no value". An undefined result becomes "null"; any other value
// becomes its JSON text.
void finish_call(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(ScriptResult)>> done(
        static_cast<std::function<void(ScriptResult)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value == nullptr) {
        std::string message = error != nullptr ? error->message : "no value";
        g_clear_error(&error);
        (*done)(std::unexpected(message));
        return;
    }
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string text = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
    (*done)(text);
}

} // namespace

// An unknown label answers at once with an error. Otherwise `body` runs as a function body with no
// arguments, world, source URI or cancellable, and the answer comes later through finish_call.
void call_in_page(Application& application, const std::string& label, const std::string& body,
                  std::function<void(ScriptResult)> done) {
    WebWindow* window = gtk_of(application).find(label);
    if (window == nullptr) {
        done(std::unexpected(std::string("no window ") + label));
        return;
    }
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, finish_call,
        new std::function<void(ScriptResult)>(std::move(done)));
}

// Runs `done` at once if the page has loaded; otherwise it is queued until on_load_changed sees
// the load finish. An unknown label drops `done` without calling it.
void when_page_loaded(Application& application, const std::string& label,
                      std::function<void()> done) {
    WebWindow* window = gtk_of(application).find(label);
    if (window == nullptr) {
        return;
    }
    if (window->loaded) {
        done();
    } else {
        window->on_loaded.push_back(std::move(done));
    }
}

// Gives an empty string for an unknown label or a view that has no URI.
std::string page_uri(Application& application, const std::string& label) {
    WebWindow* window = gtk_of(application).find(label);
    const char* uri = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
    return uri != nullptr ? uri : "";
}

// gtk_window_close goes through the delete-event handler, so the program may prevent the close. An
// unknown label is ignored.
void request_close(Application& application, const std::string& label) {
    if (WebWindow* window = gtk_of(application).find(label)) {
        gtk_window_close(GTK_WINDOW(window->window));
    }
}

// The size GTK reports for the window; nullopt for an unknown label.
std::optional<Size> window_size(Application& application, const std::string& label) {
    WebWindow* window = gtk_of(application).find(label);
    if (window == nullptr) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    return Size{width, height};
}

} // namespace pellary::host::gtk
