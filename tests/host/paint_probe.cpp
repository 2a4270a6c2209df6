// When a page has painted: after its load finished, two animation frames have passed, the
// first of which the page drew. The same measure serves the host and a bare web view.
#include "host/gtk/gtk_application.h"
#include "host/gtk_probes.h"

namespace pellary::host::gtk {
namespace {

constexpr const char* after_paint =
    "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));"
    "return true;";

struct PaintWait {
    std::function<void()> done;
};

void painted(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PaintWait> wait(static_cast<PaintWait*>(data));
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr)) {
        g_object_unref(value);
    }
    wait->done();
}

void await_paint(WebKitWebView* view, std::function<void()> done) {
    webkit_web_view_call_async_javascript_function(view, after_paint, -1, nullptr, nullptr, nullptr,
                                                   nullptr, painted,
                                                   new PaintWait{std::move(done)});
}

void on_bare_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        auto* done = static_cast<std::function<void()>*>(data);
        await_paint(view, *done);
    }
}

} // namespace

void when_page_painted(Application& application, const std::string& label,
                       std::function<void()> done) {
    when_page_loaded(application, label, [&application, label, done = std::move(done)] {
        if (WebWindow* window = static_cast<GtkHostApplication&>(application).find(label)) {
            await_paint(window->view, done);
        }
    });
}

bool init_toolkit() {
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

void run_main_loop(const std::function<void(std::function<void()> quit)>& start) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    start([loop] { g_main_loop_quit(loop); });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

struct BareWebWindow::Native {
    GtkWidget* window = nullptr;
    std::function<void()> painted;
};

BareWebWindow::BareWebWindow(const std::string& uri, Size size, std::function<void()> painted)
    : native_(std::make_unique<Native>()) {
    native_->painted = std::move(painted);
    native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(native_->window), size.width, size.height);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(native_->window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), &native_->painted);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_widget_show_all(native_->window);
}

BareWebWindow::~BareWebWindow() {
    gtk_widget_destroy(native_->window);
}

} // namespace pellary::host::gtk
