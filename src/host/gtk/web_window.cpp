// The web view of a window: the bridge's message handler, the navigation policy, the context menu
// and the window's events.
#include "base/secret.h"
#include "host/bridge_message.h"
#include "host/gtk/bridge_script.h"
#include "host/gtk/gtk_application.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/random.h>
#include <vector>

namespace pellary::host::gtk {
namespace {

constexpr std::string_view page_origin = "pellary://localhost/";

bool is_page_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(page_origin);
}

// Whether `text` begins with `key`, in a time that does not tell how much of it matched.
bool starts_with_key(std::string_view text, std::string_view key) {
    if (text.size() < key.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        difference |= static_cast<unsigned char>(text[i] ^ key[i]);
    }
    return difference == 0;
}

// A reply to the page, sent once, on the main thread. It holds nothing but the engine's reply
// object and goes back as the text of the engine's error reply, the one form that takes text
// alone; the bridge reads the answer from it.
//
// A reply with a value needs a JavaScript value, and so a JavaScriptCore context alive as it
// goes, which may be long after the call. The engine keeps one context for the page's messages,
// drops it after about 10 s without any and makes a new one for the next: a reply that kept its
// message's context past that destroys it beside the engine's new one, which can crash the
// window; so can a context made for the moment and destroyed after it.
class PageReply {
public:
    explicit PageReply(WebKitScriptMessageReply* reply)
        : reply_(webkit_script_message_reply_ref(reply)) {}
    ~PageReply() { webkit_script_message_reply_unref(reply_); }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // `value_json` is the answer's or the rejection's JSON value.
    void send(bool ok, const std::string& value_json) {
        std::string text = std::string(R"({"ok":)") + (ok ? "true" : "false") +
                           (ok ? R"(,"value":)" : R"(,"error":)") + value_json + "}";
        webkit_script_message_reply_return_error_message(reply_, text.c_str());
        secure_zero(text);
    }

private:
    WebKitScriptMessageReply* reply_;
};

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw,
                    gpointer data) {
    auto& window = *static_cast<WebWindow*>(data);
    auto reply = std::make_shared<PageReply>(raw);
    // Only the bridge in the top frame holds the key, and only the page's own document may call.
    if (!jsc_value_is_string(message) || !is_page_uri(webkit_web_view_get_uri(window.view))) {
        reply->send(false, json_text("this page may not call Pellary"));
        return TRUE;
    }
    char* raw_text = jsc_value_to_string(message);
    const std::span<char> text(raw_text, std::strlen(raw_text));
    const std::string& key = window.application->bridge_key();
    const bool from_bridge = starts_with_key({text.data(), text.size()}, key);
    std::optional<BridgeMessage> request;
    if (from_bridge) {
        request = take_bridge_message(text.subspan(key.size()));
    }
    secure_zero(text.data(), text.size());
    g_free(raw_text);
    if (!from_bridge) {
        reply->send(false, json_text("this page may not call Pellary"));
        return TRUE;
    }
    if (!request) {
        reply->send(false, json_text("malformed call"));
        return TRUE;
    }
    if (request->command.starts_with("plugin:")) {
        const auto answer =
            window.listeners.run(window.application->configuration(), window.config.label,
                                 request->command, request->arguments);
        reply->send(answer.ok, answer.json);
        return TRUE;
    }
    GtkHostApplication& application = *window.application;
    // The call answers once, from any thread: the reply moves into the work posted to the main
    // thread, where it is sent and let go.
    auto call = std::make_shared<Call>(
        request->command, std::move(request->arguments), window.handle,
        [&application, reply](Call::Outcome outcome, std::string json) mutable {
            application.post([reply = std::move(reply), ok = outcome == Call::Outcome::Answered,
                              json = std::move(json)] { reply->send(ok, json); });
        });
    if (!application.builder().command || !application.builder().command(application, call)) {
        call->reject(command_not_found(request->command));
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A dropped file arrives here as a navigation to its file: URI.
        if (is_page_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

bool is_navigation(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        return true;
    default:
        return false;
    }
}

// The page never navigates, and a reload would start a new page in the middle of an operation:
// its context menu offers no Back, Forward, Stop or Reload. What remains (copying a path,
// pasting into a field) stays; a menu left with nothing to do is not shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    std::vector<WebKitContextMenuItem*> navigation;
    bool offers_something = false;
    for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr;
         entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        if (is_navigation(item)) {
            navigation.push_back(item);
        } else if (!webkit_context_menu_item_is_separator(item)) {
            offers_something = true;
        }
    }
    for (WebKitContextMenuItem* item : navigation) {
        webkit_context_menu_remove(menu, item);
    }
    return offers_something ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& window = *static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window.loaded = false;
        window.listeners.clear(); // a new document has no listeners yet
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window.loaded = true;
        auto waiting = std::move(window.on_loaded);
        for (auto& done : waiting) {
            done();
        }
    }
}

void hand_over(WebWindow& window, WindowEvent& event) {
    if (window.application->builder().window_event) {
        window.application->builder().window_event(window.handle, event);
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    hand_over(*static_cast<WebWindow*>(data), event);
    return event.close_prevented() ? TRUE : FALSE;
}

// The driver's "close window" reaches the view as its close request: in a driven program it is
// the person's close button, which the program may prevent.
void on_view_close(WebKitWebView*, gpointer data) {
    auto& window = *static_cast<WebWindow*>(data);
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    hand_over(window, event);
    if (!event.close_prevented()) {
        gtk_widget_destroy(window.window);
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::Focused);
    hand_over(*static_cast<WebWindow*>(data), event);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::Unfocused);
    hand_over(*static_cast<WebWindow*>(data), event);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& window = *static_cast<WebWindow*>(data);
    if (!window.alive) {
        return;
    }
    window.alive = false;
    WindowEvent event(WindowEvent::Kind::Destroyed);
    hand_over(window, event);
    // The last window gone ends the program, as the framework does.
    window.application->exit(0);
}

} // namespace

std::expected<std::string, std::string> make_bridge_key() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno != EINTR) {
            return std::unexpected(std::string("no random bytes for the bridge: ") +
                                   std::strerror(errno));
        }
        filled += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::string key;
    for (const unsigned char byte : bytes) {
        key += "0123456789abcdef"[byte >> 4];
        key += "0123456789abcdef"[byte & 0xF];
    }
    return key;
}

void end_session(WebWindow& window) {
    WindowEvent event(WindowEvent::Kind::SessionEnding);
    hand_over(window, event);
    if (!event.close_prevented()) {
        gtk_widget_destroy(window.window);
    }
}

void connect_web_window(WebWindow& window) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view);
    const std::string bridge = bridge_script(window.application->bridge_key());
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "pellary",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::pellary", G_CALLBACK(on_message),
                     &window);
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), &window);
    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), &window);
    if (window.application->driven()) {
        g_signal_connect(window.view, "close", G_CALLBACK(on_view_close), &window);
    }
    g_signal_connect(window.window, "focus-in-event", G_CALLBACK(on_focus_in), &window);
    g_signal_connect(window.window, "focus-out-event", G_CALLBACK(on_focus_out), &window);
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
}

} // namespace pellary::host::gtk
