// When a page has painted: after its load finished, two animation frames have passed, the
// first of which the page drew. The same measure serves the host and a bare web view.
#include "host/gtk/gtk_application.h"
#include "host/gtk_probes.h"

namespace pellary::host::gtk {
namespace {

// The outer requestAnimationFrame callback runs before the next frame is drawn, so the inner one
// runs only after that frame was produced. The script then returns true only if every FontFace has
// the status 'loaded', which is also true when the page declares no fonts, since every() on an
// empty list is true.
constexpr const char* after_paint =
    "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));"
    "return [...document.fonts].every((face) => face.status === 'loaded');";

// Boxes the callback so it can pass through the C callback's gpointer; painted takes the box back
// and frees it.
struct PaintWait {
    Painted done;
};

void painted(GObject* view, GAsyncResult* result, gpointer data) {
    // Reclaims the box allocated in await_paint, so it is freed after done returns, whether or not
    // the script succeeded.
    std::unique_ptr<PaintWait> wait(static_cast<PaintWait*>(data));
    bool fonts_loaded = false;
    // A failed call returns null; the error is not collected because nullptr is passed, and
    // fonts_loaded then stays false while done still runs.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr)) {
        fonts_loaded = jsc_value_to_boolean(value) != FALSE;
        g_object_unref(value);
    }
    wait->done(fonts_loaded);
}

void await_paint(WebKitWebView* view, Painted done) {
    // A length of -1 means the body ends at its NUL; the null arguments mean no parameters, the
    // default world, no source URI and no cancellable.
    webkit_web_view_call_async_javascript_function(view, after_paint, -1, nullptr, nullptr, nullptr,
                                                   nullptr, painted,
                                                   new PaintWait{std::move(done)});
}

// load-changed fires for every load stage, and only the finished stage starts a wait, once per
// finished load. Each wait gets its own copy of the callback kept in the window's Native.
void on_bare_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        auto* done = static_cast<Painted*>(data);
        await_paint(view, *done);
    }
}

// The folder the bare scheme serves, named by the latest bare window.
std::string bare_folder;

// Hands the error to WebKit, then frees it here, so callers pass ownership of the error in.
void fail_bare(WebKitURISchemeRequest* request, GError* error) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_bare(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.starts_with('/') || path.find("..") != std::string::npos) {
        fail_bare(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        return;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    // Reads the whole file into memory; a read error such as a missing file is passed on to the
    // page unchanged.
    if (!g_file_get_contents((bare_folder + path).c_str(), &contents, &length, &error)) {
        fail_bare(request, error);
        return;
    }
    // The stream owns contents and frees it with g_free; finishing the request takes its own
    // reference, so this one is dropped right after.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length),
                                     asset_content_type(path));
    g_object_unref(stream);
}

// With the standing the host gives its own scheme (secure, CORS-enabled), so that the page's
// requests, its font's anonymous preload among them, are treated as in the host. (From file:
// the font is refused and the page is drawn without it.)
void register_bare_scheme(WebKitWebContext* context) {
    // A static flag, so later bare windows reuse the first registration. They change only
    // bare_folder, which serve_bare reads on each request.
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    webkit_web_context_register_uri_scheme(context, "bare", serve_bare, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
}

} // namespace

void when_page_painted(Application& application, const std::string& label, Painted done) {
    // The label is copied because the lambda runs later, while application is captured by
    // reference and must outlive the wait. The window is looked up again once loaded, and if it is
    // gone by then, done never runs.
    when_page_loaded(application, label, [&application, label, done = std::move(done)] {
        if (WebWindow* window = static_cast<GtkHostApplication&>(application).find(label)) {
            await_paint(window->view, done);
        }
    });
}

void destroy_window(Application& application, const std::string& label) {
    // Destroys the widget directly, bypassing the close request path; an unknown label does
    // nothing.
    if (WebWindow* window = static_cast<GtkHostApplication&>(application).find(label)) {
        gtk_widget_destroy(window->window);
    }
}

bool init_toolkit() {
    // With no argc or argv, no GTK command-line options are parsed; gtk_init_check returns false
    // instead of aborting when there is no display.
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

void run_main_loop(const std::function<void(std::function<void()> quit)>& start) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // start runs before the loop does, so whatever it schedules fires from inside g_main_loop_run;
    // the loop is freed once run returns after quit.
    start([loop] { g_main_loop_quit(loop); });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

// Holds the callback so its address, given to the load-changed handler, stays valid for as long as
// the window exists.
struct BareWebWindow::Native {
    GtkWidget* window = nullptr;
    Painted painted;
};

BareWebWindow::BareWebWindow(const std::string& page_folder, Size size, Painted painted)
    : native_(std::make_unique<Native>()) {
    // Set before the load starts, since the scheme reads the folder only when the page's requests
    // arrive.
    bare_folder = page_folder;
    register_bare_scheme(webkit_web_context_get_default());
    native_->painted = std::move(painted);
    native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(native_->window), size.width, size.height);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(native_->window), view);
    // The handler gets a pointer into the heap-held Native, which is not moved and lives until the
    // destructor destroys the view along with the window.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), &native_->painted);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
    gtk_widget_show_all(native_->window);
}

BareWebWindow::~BareWebWindow() {
    // Destroying the toplevel also destroys the web view it contains, and with it the signal that
    // points into Native.
    gtk_widget_destroy(native_->window);
}

} // namespace pellary::host::gtk
