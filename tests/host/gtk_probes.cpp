// Driving a built application's pages, for tests and benchmarks of the host.
#include "host/gtk_probes.h"

#include "host/gtk/gtk_application.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pellary::host::gtk {
namespace {

// Every probe assumes the application was built by the linux framework; the cast is not checked at
// run time, so only a GtkHostApplication may be passed.
GtkHostApplication& gtk_of(Application& application) {
    return static_cast<GtkHostApplication&>(application);
}

// Completion of call_in_page: takes back ownership of the heap callback handed over as user data,
// so it is freed on the error path and the success path alike, and answers it exactly once.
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
    // Undefined has no JSON form, so a body that returns nothing answers the text "null"; a body
    // returning [1, 'a'] answers "[1,\"a\"]".
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string text = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
    (*done)(text);
}

// Names the navigation entries by their label so a test can compare menus as plain lists; any
// other entry is named by its action number, and a separator by "separator".
std::string entry_name(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) {
        return "separator";
    }
    switch (const WebKitContextMenuAction action =
                webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        return "Back";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        return "Forward";
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        return "Stop";
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        return "Reload";
    default:
        return "action " + std::to_string(static_cast<int>(action));
    }
}

// A right-click on its way: what the page offered, recorded by a handler that runs after the
// host's own, and how many context-menu events the page had counted before it.
struct MenuWatch {
    // The application and window label are kept for the polling calls into the page.
    Application* application = nullptr;
    std::string label;
    // Kept so the menu handler can be disconnected once the watch finishes.
    WebKitWebView* view = nullptr;
    gulong handler = 0;
    // The count's JSON text before the click; any different text afterwards means the page saw it.
    std::string counted_before;
    // At 100 ms between polls, 300 polls give the page about 30 s to see the click.
    int polls_left = 300;
    std::vector<std::string> entries;
    // Called once: with the recorded entries, or with nothing when the page never saw the click.
    std::function<void(std::optional<std::vector<std::string>>)> done;
};

// The page's count of its context-menu events; the first call starts the count.
constexpr const char* count_menus = "if (window.__menus === undefined) {"
                                    "  window.__menus = 0;"
                                    "  addEventListener('contextmenu', () => window.__menus++);"
                                    "}"
                                    "return window.__menus;";

// Appends every entry the page's menu holds; returning TRUE keeps the engine from showing it, so
// nothing waits for a person to dismiss it.
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
    auto& watch = *static_cast<MenuWatch*>(data);
    for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr;
         entry = entry->next) {
        watch.entries.push_back(entry_name(WEBKIT_CONTEXT_MENU_ITEM(entry->data)));
    }
    return TRUE; // recorded, never shown
}

// Waits until the page has seen the click. The menu it leads to is sent to the host before the
// answer of any later call into the page, so one more call finds it recorded, if there is one.
void await_menu(const std::shared_ptr<MenuWatch>& watch) {
    // A failed count counts as not seen; the watch is kept alive by each callback's copy of the
    // shared pointer, not by the signal handler's raw pointer.
    call_in_page(*watch->application, watch->label, count_menus, [watch](ScriptResult now) {
        const bool seen = now && *now != watch->counted_before;
        // The count of polls drops only while unseen; a heap copy of the shared pointer carries
        // the watch into the timeout, whose callback frees it and polls again.
        if (!seen && watch->polls_left-- > 0) {
            g_timeout_add(
                100,
                [](gpointer data) -> gboolean {
                    std::unique_ptr<std::shared_ptr<MenuWatch>> next(
                        static_cast<std::shared_ptr<MenuWatch>*>(data));
                    await_menu(*next);
                    return G_SOURCE_REMOVE;
                },
                new std::shared_ptr<MenuWatch>(watch));
            return;
        }
        // The handler is disconnected before done runs, because the last shared pointer may go
        // with this callback and the signal holds only a raw pointer to the watch.
        call_in_page(*watch->application, watch->label, "return 0;", [watch, seen](ScriptResult) {
            g_signal_handler_disconnect(watch->view, watch->handler);
            watch->done(seen ? std::optional(std::move(watch->entries)) : std::nullopt);
        });
    });
}

// Builds a synthetic right-button event at widget coordinates, works out its screen coordinates
// from the widget's window, and hands it straight to the widget rather than through the display.
void send_right_button(GtkWidget* widget, GdkEventType type, int x, int y) {
    GdkWindow* target = gtk_widget_get_window(widget);
    GdkEvent* event = gdk_event_new(type);
    // The extra reference is the event's own; freeing the event releases it.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    int root_x = 0;
    int root_y = 0;
    gdk_window_get_root_coords(target, x, y, &root_x, &root_y);
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target))));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

} // namespace

// The body runs as an async function, so it may await and return a value; the callback moves to
// the heap and finish_call owns it. A missing window answers an error at once.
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

// Runs done at once if the page has loaded, otherwise queues it on the window's load list; with no
// such window done never runs, and a test waiting on it ends only at its time limit.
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

// Empty when the window is missing or its view has no URI yet.
std::string page_uri(Application& application, const std::string& label) {
    WebWindow* window = gtk_of(application).find(label);
    const char* uri = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
    return uri != nullptr ? uri : "";
}

// Closes as the window's close button does, so the host's close handling runs; a missing window is
// ignored.
void request_close(Application& application, const std::string& label) {
    if (WebWindow* window = gtk_of(application).find(label)) {
        gtk_window_close(GTK_WINDOW(window->window));
    }
}

// The order matters: the first count installs the page's listener and gives the count before the
// click, only then is the handler connected and the press and release sent, then the page is
// polled.
void context_menu_at(Application& application, const std::string& label, int x, int y,
                     std::function<void(std::optional<std::vector<std::string>>)> done) {
    WebWindow* window = gtk_of(application).find(label);
    if (window == nullptr) {
        done(std::nullopt);
        return;
    }
    auto watch = std::make_shared<MenuWatch>();
    watch->application = &application;
    watch->label = label;
    watch->view = window->view;
    watch->done = std::move(done);
    call_in_page(application, label, count_menus, [watch, x, y](ScriptResult before) {
        // A failed count is taken as "0", so a count of "1" after the click still reads as seen.
        watch->counted_before = before.value_or("0");
        watch->handler =
            g_signal_connect(watch->view, "context-menu", G_CALLBACK(record_menu), watch.get());
        send_right_button(GTK_WIDGET(watch->view), GDK_BUTTON_PRESS, x, y);
        send_right_button(GTK_WIDGET(watch->view), GDK_BUTTON_RELEASE, x, y);
        await_menu(watch);
    });
}

// Tracks the JavaScript contexts that messages arrived in; a weak reference drops each from the
// set when the engine destroys it, so the set holds only live ones.
struct MessageContexts::Native {
    guint signal = 0;
    gulong hook = 0;
    std::set<JSCContext*> alive;

    static void forget(gpointer data, GObject* context) {
        static_cast<Native*>(data)->alive.erase(JSC_CONTEXT(context));
    }

    // A hook sees every message, whatever the host's handler answers.
    static gboolean note(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto& native = *static_cast<Native*>(data);
        // The second value of the signal is the message; the context is the one that message
        // belongs to.
        JSCContext* context = jsc_value_get_context(JSC_VALUE(g_value_get_object(&values[1])));
        // Only a context not yet in the set gets a weak reference, so each has one, and forget and
        // the destructor's unref stay matched.
        if (native.alive.insert(context).second) {
            g_object_weak_ref(G_OBJECT(context), forget, &native);
        }
        return TRUE; // stays for the next message
    }
};

// The class is referenced first so its signals are registered before the lookup; the emission hook
// then sees this signal on every content manager.
MessageContexts::MessageContexts() : native_(std::make_unique<Native>()) {
    auto* type = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    native_->signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_type_class_unref(type);
    native_->hook =
        g_signal_add_emission_hook(native_->signal, 0, Native::note, native_.get(), nullptr);
}

// The hook goes first so no new context is added, then each live context drops its weak reference
// so forget cannot reach a freed Native.
MessageContexts::~MessageContexts() {
    g_signal_remove_emission_hook(native_->signal, native_->hook);
    for (JSCContext* context : native_->alive) {
        g_object_weak_unref(G_OBJECT(context), Native::forget, native_.get());
    }
}

std::size_t MessageContexts::held() const {
    return native_->alive.size();
}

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

namespace pellary::host::gtk {
namespace {

// Answers the last visible file chooser among the toplevels; only the list is freed, the windows
// are not owned here.
GtkFileChooserDialog* find_chooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooserDialog* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found = GTK_FILE_CHOOSER_DIALOG(item->data);
        }
    }
    g_list_free(windows);
    return found;
}

} // namespace

// Nothing while no chooser is visible yet, so a caller can retry; the current name is read only
// for a save chooser, and the parent title only when it has a transient parent.
std::optional<ChooserView> open_file_chooser() {
    GtkFileChooserDialog* dialog = find_chooser();
    if (dialog == nullptr) {
        return std::nullopt;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    ChooserView view;
    view.title = gtk_window_get_title(GTK_WINDOW(dialog));
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        char* name = gtk_file_chooser_get_current_name(chooser);
        view.current_name = name != nullptr ? name : "";
        g_free(name);
    }
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item != nullptr; item = item->next) {
        view.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    }
    g_slist_free(filters);
    view.select_multiple = gtk_file_chooser_get_select_multiple(chooser) != FALSE;
    if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog))) {
        view.parent_title = gtk_window_get_title(parent);
    }
    return view;
}

// A missing path cancels. For a save, "/tmp/a/New.vhdx" becomes folder "/tmp/a" and name
// "New.vhdx"; otherwise the whole path is selected.
void answer_file_chooser(const std::optional<std::string>& host_path) {
    GtkFileChooserDialog* dialog = find_chooser();
    if (dialog == nullptr) {
        return;
    }
    if (!host_path) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // A name to save under need not exist yet: folder and name are set apart.
        char* folder = g_path_get_dirname(host_path->c_str());
        char* name = g_path_get_basename(host_path->c_str());
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
    } else {
        gtk_file_chooser_set_filename(chooser, host_path->c_str());
    }
    // As the user's click, once the chooser has shown the folder: it checks the name before it
    // answers.
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
            // The pointer is only compared, never used, until it matches the visible chooser, so a
            // chooser closed in the meantime is not clicked.
            if (GtkFileChooserDialog* open = find_chooser(); open == data) {
                gtk_button_clicked(GTK_BUTTON(
                    gtk_dialog_get_widget_for_response(GTK_DIALOG(open), GTK_RESPONSE_ACCEPT)));
            }
            return G_SOURCE_REMOVE;
        },
        dialog);
}

} // namespace pellary::host::gtk
