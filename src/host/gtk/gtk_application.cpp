#include "host/gtk/gtk_application.h"

#include "host/gtk/bridge_script.h"
#include "host/gtk/display_loss.h"
#include "host/gtk/driver_start.h"
#include "host/gtk/file_chooser.h"
#include "host/gtk/gtk_host.h"
#include "platform/posix/prefix.h"

#include <csignal>
#include <glib-unix.h>
#include <vector>

namespace pellary::host::gtk {
namespace {

constexpr const char* page_origin = "pellary://localhost/";

// A window handle for the program: every operation is posted to the main thread and finds the
// window there by label, so a handle that outlives its window does nothing.
class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(GtkHostApplication& application, std::string label)
        : application_(application), label_(std::move(label)) {}
    std::string label() const override { return label_; }
    Application& application() const override { return application_; }
    void unminimize() override {
        application_.post([&application = application_, label = label_] {
            if (WebWindow* window = application.find(label)) {
                gtk_window_deiconify(GTK_WINDOW(window->window));
            }
        });
    }
    void set_focus() override {
        application_.post([&application = application_, label = label_] {
            if (WebWindow* window = application.find(label)) {
                gtk_window_present(GTK_WINDOW(window->window));
            }
        });
    }

private:
    GtkHostApplication& application_;
    std::string label_;
};

gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

// The session's end (SIGTERM), its terminal's (SIGHUP) and Ctrl+C in that terminal (SIGINT) are
// the end of the user's session, not a click on a close button: nobody is there to be asked to
// wait, so the program locks the vault once an operation that runs has ended. GLib only notes
// the signal in its handler; this runs on the event loop.
gboolean on_end_signal(gpointer data) {
    static_cast<GtkHostApplication*>(data)->end_session();
    return G_SOURCE_CONTINUE;
}

void apply_icon(GtkWindow* window, const std::optional<WindowIcon>& icon) {
    if (!icon || icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) {
        return; // the toolkit's default icon
    }
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

} // namespace

GtkHostApplication::GtkHostApplication(Builder builder, AppConfiguration configuration,
                                       std::string bridge_key, bool driven)
    : builder_(std::move(builder)), configuration_(std::move(configuration)),
      bridge_key_(std::move(bridge_key)), main_thread_(std::this_thread::get_id()),
      driven_(driven) {}

void GtkHostApplication::emit(std::string_view event, std::string payload_json) {
    post([this, event = std::string(event), payload = std::move(payload_json)] {
        for (auto& window : windows_) {
            if (!window->alive || !window->listeners.listens_to(event)) {
                continue;
            }
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            g_variant_dict_insert(&arguments, "event", "s", event.c_str());
            g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
            webkit_web_view_call_async_javascript_function(window->view, bridge_delivery_call, -1,
                                                           g_variant_dict_end(&arguments), nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
        }
    });
}

std::shared_ptr<Window> GtkHostApplication::window(std::string_view label) {
    // The list of windows is fixed once the application is built.
    for (auto& window : windows_) {
        if (window->config.label == label) {
            return window->handle;
        }
    }
    return nullptr;
}

void GtkHostApplication::exit(int code) {
    Application::exit(code);
    post([this, code] {
        if (!quitting_) {
            quitting_ = true;
            exit_code_ = code;
            gtk_main_quit();
        }
    });
}

void GtkHostApplication::post(std::function<void()> work) {
    // Always queued on the default context, whose loop runs on the main thread. (Not
    // g_main_context_invoke: it runs the work at once on a thread that can acquire the
    // context, which may be the caller's.)
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    nullptr);
}

bool GtkHostApplication::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

WebWindow* GtkHostApplication::find(std::string_view label) {
    for (auto& window : windows_) {
        if (window->config.label == label && window->alive) {
            return window.get();
        }
    }
    return nullptr;
}

void GtkHostApplication::create_window(const WindowConfig& config) {
    auto web = std::make_unique<WebWindow>();
    web->application = this;
    web->config = config;
    web->handle = std::make_shared<GtkWindowHandle>(*this, config.label);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    web->window = GTK_WIDGET(window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.size.width, config.size.height);
    if (config.min_size || config.max_size) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_size) {
            geometry.min_width = config.min_size->width;
            geometry.min_height = config.min_size->height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_size) {
            geometry.max_width = config.max_size->width;
            geometry.max_height = config.max_size->height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));
    }
    if (config.centered) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorated);
    gtk_window_set_deletable(window, config.closable);
    apply_icon(window, configuration_.default_window_icon);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, config.scripts);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    web->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                             "settings", settings, "is-controlled-by-automation",
                                             driven_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web->view));

    WebWindow& placed = *windows_.emplace_back(std::move(web));
    connect_web_window(placed);
    webkit_web_view_load_uri(placed.view, (std::string(page_origin) + config.start_page).c_str());
    if (config.visible) {
        gtk_widget_show_all(placed.window);
    }
}

void GtkHostApplication::end_session() {
    for (auto& window : windows_) {
        if (window->alive) {
            gtk::end_session(*window);
        }
    }
}

int GtkHostApplication::run_loop() {
    if (quitting_) {
        return exit_code_;
    }
    std::vector<guint> watches;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        watches.push_back(g_unix_signal_add(signal, on_end_signal, this));
    }
    gtk_main();
    for (const guint watch : watches) {
        g_source_remove(watch);
    }
    return exit_code_;
}

// --- GtkFramework ---------------------------------------------------------------------------

EngineVariables GtkFramework::engine_variables() const {
    EngineVariables variables{{u"WEBKIT_", u"JSC_"}, std::nullopt};
    if (automation_ != nullptr) {
        variables.kept = driver_server_variable;
    }
    return variables;
}

std::expected<std::shared_ptr<Application>, std::string>
GtkFramework::build(Builder builder, AppConfiguration configuration) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("cannot open a display for the window"));
    }
    auto key = make_bridge_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    auto application = std::make_shared<GtkHostApplication>(
        std::move(builder), std::move(configuration), std::move(*key), automation_ != nullptr);
    // An application, once built, lives until the process ends: handles of its windows and
    // work posted to its event loop may outlast every other owner.
    static std::vector<std::shared_ptr<GtkHostApplication>> built;
    built.push_back(application);
    watch_display_loss(*application);
    application->set_dialogs(dialogs_ ? dialogs_
                                      : std::make_shared<FileChooserDialogs>(*application));
    register_page_scheme(*application, webkit_web_context_get_default());
    if (automation_ != nullptr) {
        automation_(*application);
    }
    // Without an icon in the configuration, the window takes the program's icon from where it
    // lies beside bin/, in the build folder as where it is installed; else the toolkit's own.
    if (!application->configuration().default_window_icon) {
        const std::string icon = posix::executable_dir() + "/../share/icons/hicolor/256x256/apps/" +
                                 application->configuration().package.identifier + ".png";
        (void)gtk_window_set_default_icon_from_file(icon.c_str(), nullptr);
    }
    if (application->builder().setup) {
        application->builder().setup(*application);
    }
    for (const WindowConfig& window : application->configuration().windows) {
        application->create_window(window);
    }
    return application;
}

int GtkFramework::run(Application& application) {
    return static_cast<GtkHostApplication&>(application).run_loop();
}

} // namespace pellary::host::gtk
