#include "host/gtk/automation.h"

#include "host/gtk/gtk_application.h"

namespace pellary::host::gtk {
namespace {

// The driver creates its browsing context through this signal: it gets the one window's view,
// made controllable by automation when the program was started to be driven.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& application = *static_cast<GtkHostApplication*>(data);
    WebWindow* window = application.find("main");
    return window != nullptr ? window->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "pellary");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

} // namespace

void allow_automation(GtkHostApplication& application) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                     &application);
}

} // namespace pellary::host::gtk
