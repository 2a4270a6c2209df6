// Driving a built application's pages, for tests and benchmarks of the host.
#include "host/gtk_probes.h"

#include "host/gtk/gtk_application.h"

namespace pellary::host::gtk {
namespace {

GtkHostApplication& gtk_of(Application& application) {
    return static_cast<GtkHostApplication&>(application);
}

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

std::string page_uri(Application& application, const std::string& label) {
    WebWindow* window = gtk_of(application).find(label);
    const char* uri = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
    return uri != nullptr ? uri : "";
}

void request_close(Application& application, const std::string& label) {
    if (WebWindow* window = gtk_of(application).find(label)) {
        gtk_window_close(GTK_WINDOW(window->window));
    }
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
            if (GtkFileChooserDialog* open = find_chooser(); open == data) {
                gtk_button_clicked(GTK_BUTTON(
                    gtk_dialog_get_widget_for_response(GTK_DIALOG(open), GTK_RESPONSE_ACCEPT)));
            }
            return G_SOURCE_REMOVE;
        },
        dialog);
}

} // namespace pellary::host::gtk
