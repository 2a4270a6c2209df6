// EmbeddedBrowserWebView.dll for the Wine prefix the windows tests run in: a stand-in for the web
// view runtime's client library, implementing the interfaces from the host's own declarations.
//
// It shows no page. It records what the host asks of it (the environment's profile folder and
// options, settings, resource filters, scripts, navigations, bounds, messages posted to the page)
// and plays the page's side on a test's request: it asks for a resource, starts a navigation
// (of the top frame or of a frame) or a new window, delivers a web message from a given source
// and reports a process failure, then answers what the host did.
//
// A test reaches it through the named pipe \\.\pipe\pellary-webview-<process id>, opened when
// the host creates the environment: one JSON request a line, one JSON answer a line. Everything
// the runtime's objects do happens on the thread that created the environment, as the runtime
// does it: the pipe's thread hands each request to that thread's message loop and waits.
// PELLARY_WEBVIEW_FAIL=environment or =controller in the environment makes that step fail.
#include "host/win32/com.h"
#include "host/win32/webview2.h"
#include "platform/text.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pellary::host::win32;
using namespace pellary::host::win32::webview2;
using nlohmann::json;

// A private window message whose lParam carries a heap-allocated std::function for
// runtime_procedure to run. It sits in the WM_APP range, which Windows leaves to applications, so
// system messages do not share its value.
constexpr UINT run_request_message = WM_APP + 7;

// A null string from the host reads as empty. wchar_t and char16_t are both 16-bit units on
// Windows, so the cast reads the same units.
std::string utf8(const wchar_t* text) {
    return text == nullptr ? std::string()
                           : pellary::to_utf8_lossy(reinterpret_cast<const char16_t*>(text));
}

std::u16string utf16(const std::string& text) {
    return pellary::to_utf16(text);
}

// Copies the text, terminator included, into CoTaskMem memory, the allocator COM out-strings use;
// the receiver frees it with CoTaskMemFree. For example "ab" takes 3 units, 6 bytes.
LPWSTR runtime_string(const std::string& text) {
    const std::u16string units = utf16(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((units.size() + 1) * sizeof(wchar_t)));
    std::memcpy(out, units.c_str(), (units.size() + 1) * sizeof(wchar_t));
    return out;
}

// Writes two lowercase digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff".
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Imported from the stand-in's own pellary-webview-faults.dll.
extern "C" __declspec(dllimport) bool stand_in_failing(const char* step);

// The environment variable is read anew on each call, and calls are made inside the posted
// creation work, so a test can change it between creations.
bool failing(const char* step) {
    return stand_in_failing(step);
}

// --- What the host asked, and the page's side ------------------------------------------------

struct Record {
    // The arguments of the latest environment creation, replaced on each call.
    json environment = json::object();
    // Holds only the settings the host has put. A getter answers true for any setting never put.
    json settings = json::object();
    // One [uri pattern, context number] pair per filter, in the order added; request() matches the
    // URI against element 0.
    json filters = json::array();
    // The scripts in the order added; a script's 1-based position is the id its completion handler
    // receives.
    json scripts = json::array();
    // Recorded when Navigate is called, so an address stays here even if a handler later cancels
    // it.
    json navigations = json::array(); // asked by the host
    json posted = json::array();      // messages to the page
    // Null until the first put_Bounds, then [left, top, right, bottom].
    json bounds = nullptr;
    bool visible = false;
    int focus_moves = 0;
    // Counts only controllers that were created, not creations that were made to fail.
    int controllers = 0;
    int closed = 0;
    int reloads = 0;
    // The parent window passed to the latest controller creation.
    HWND parent = nullptr;
    // Updated only by top-frame navigations that no handler cancelled.
    std::string source; // the top document's address
    // Message texts handed to the host, and whether each was zeroed before it was freed.
    std::map<void*, std::size_t> message_texts;
    // One boolean per watched text, in the order the texts were freed: true when every byte was
    // zero.
    json freed_texts = json::array();
    // A one-shot switch set by the "fail-next-controller" request and cleared by the next
    // controller creation that reads it.
    bool fail_next_controller = false;
};

// The one global record of what the host did, read back by the "state" request.
Record record;
std::mutex record_mutex; // the malloc spy runs on any thread

// --- Event arguments ------------------------------------------------------------------------

class Request final : public ComObject<ICoreWebView2WebResourceRequest, iid_web_resource_request> {
public:
    explicit Request(std::string uri) : uri_(std::move(uri)) {}
    // Each call returns a new CoTaskMem copy of the URI, owned by the caller.
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = runtime_string(uri_);
        return S_OK;
    }

private:
    std::string uri_;
};

class Response final
    : public ComObject<ICoreWebView2WebResourceResponse, iid_web_resource_response> {
public:
    Response(IStream* content, int status, std::string reason, std::string headers)
        : content_(ComPtr<IStream>::share(content)), status_(status), reason_(std::move(reason)),
          headers_(std::move(headers)) {}
    // Seeks to the start and reads 4 KiB chunks until a read fails or returns nothing, so the
    // whole body is reported wherever the host left the stream. The content is hex so binary
    // bodies fit in JSON, and it is null when no stream was given.
    json describe() const {
        std::vector<std::uint8_t> bytes;
        if (content_) {
            LARGE_INTEGER start{};
            (void)content_->Seek(start, STREAM_SEEK_SET, nullptr);
            std::uint8_t chunk[4096];
            ULONG got = 0;
            while (SUCCEEDED(content_->Read(chunk, sizeof chunk, &got)) && got > 0) {
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
        }
        return {{"status", status_},
                {"reason", reason_},
                {"headers", headers_},
                {"content", content_ ? json(hex_of(bytes)) : json(nullptr)}};
    }

private:
    ComPtr<IStream> content_;
    int status_;
    std::string reason_;
    std::string headers_;
};

// One per test "request"; a handler may put a response, which answer() then reports.
class ResourceArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs,
                                            iid_web_resource_requested_args> {
public:
    explicit ResourceArgs(std::string uri) : uri_(std::move(uri)) {}
    // Builds a new Request on each call.
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        *request = new Request(uri_);
        return S_OK;
    }
    // Gives null until a handler has put a response, and adds a reference for the caller
    // otherwise, as COM out-parameters require.
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        *response = response_.get();
        if (*response != nullptr) {
            (*response)->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = ComPtr<ICoreWebView2WebResourceResponse>::share(response);
        return S_OK;
    }
    // The response is read back as a Response of the kind Environment::CreateWebResourceResponse
    // makes. {"response": null} means no handler put one.
    [[nodiscard]] json answer() const {
        if (!response_) {
            return {{"response", nullptr}};
        }
        return {{"response", static_cast<Response*>(response_.get())->describe()}};
    }

private:
    std::string uri_;
    ComPtr<ICoreWebView2WebResourceResponse> response_;
};

class NavigationArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgs, iid_navigation_starting_args> {
public:
    explicit NavigationArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = runtime_string(uri_);
        return S_OK;
    }
    // Every navigation reports as user-initiated and not redirected.
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(Unused**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    // Public so WebView::navigate can read, after all handlers ran, whether any of them cancelled.
    BOOL cancel_ = FALSE;

private:
    std::string uri_;
};

class NewWindowArgs final
    : public ComObject<ICoreWebView2NewWindowRequestedEventArgs, iid_new_window_requested_args> {
public:
    explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = runtime_string(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        // Only whether the host supplied a window is kept, never the pointer, so get_NewWindow
        // always answers null.
        new_window_ = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    // Public so WebView::new_window can report both to the test.
    BOOL handled_ = FALSE;
    bool new_window_ = false;

private:
    std::string uri_;
};

class MessageArgs final
    : public ComObject<ICoreWebView2WebMessageReceivedEventArgs, iid_web_message_received_args> {
public:
    MessageArgs(std::string source, std::string message)
        : source_(std::move(source)), message_(std::move(message)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = runtime_string(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* message) override {
        // The JSON form encodes the posted string as a JSON string literal, so the text hi comes
        // out with surrounding quotes and any escapes JSON needs.
        return hand_over(json(message_).dump(), message);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
        return hand_over(message_, message);
    }

private:
    // Each text of the message the host gets is watched until it is freed.
    static HRESULT hand_over(const std::string& text, LPWSTR* out) {
        *out = runtime_string(text);
        // The lock is needed because PreFree reads and erases these entries from whatever thread
        // frees the block.
        std::lock_guard lock(record_mutex);
        // Stores the size in bytes without the terminator: "hé" is 2 UTF-16 units, 4 bytes.
        record.message_texts[*out] = utf16(text).size() * sizeof(wchar_t);
        return S_OK;
    }

    std::string source_;
    std::string message_; // the string the page posted
};

class FailureArgs final
    : public ComObject<ICoreWebView2ProcessFailedEventArgs, iid_process_failed_args> {
public:
    // Hands the host the failure kind the test chose.
    explicit FailureArgs(ProcessFailedKind kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
        *kind = kind_;
        return S_OK;
    }

private:
    ProcessFailedKind kind_;
};

// --- The runtime's objects -----------------------------------------------------------------------

class Settings final
    : public ComObject<ICoreWebView2Settings3, iid_settings3, iid_settings2, iid_settings> {
public:
// Each setting is stored under its own name in record.settings, so the values outlive any one web
// view and "state" shows exactly the settings the host put. A getter reads true until the setting
// is put.
#define PELLARY_SETTING(name)                                                                      \
    HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {                                   \
        *value = record.settings.value(#name, true) ? TRUE : FALSE;                                \
        return S_OK;                                                                               \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                                    \
        record.settings[#name] = value != FALSE;                                                   \
        return S_OK;                                                                               \
    }
    PELLARY_SETTING(IsScriptEnabled)
    PELLARY_SETTING(IsWebMessageEnabled)
    PELLARY_SETTING(AreDefaultScriptDialogsEnabled)
    PELLARY_SETTING(IsStatusBarEnabled)
    PELLARY_SETTING(AreDevToolsEnabled)
    PELLARY_SETTING(AreDefaultContextMenusEnabled)
    PELLARY_SETTING(AreHostObjectsAllowed)
    PELLARY_SETTING(IsZoomControlEnabled)
    PELLARY_SETTING(IsBuiltInErrorPageEnabled)
    PELLARY_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef PELLARY_SETTING
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
        *value = runtime_string("Pellary stand-in");
        return S_OK;
    }
    // The user agent is fixed: the getter answers a constant text and putting one is refused.
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override {
        return E_NOTIMPL;
    }
};

// Keeps each registered handler referenced under its token. Because the map is ordered by token,
// handlers run in the order they registered. There is no removal by token, so handlers stay until
// drop_handlers.
template <typename Handler>
struct Handlers {
    std::map<std::int64_t, ComPtr<Handler>> registered;
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        // A function-local static exists once per Handler type, so handlers of one type get
        // distinct tokens across all web views. navigation_ and frame_navigation_ share a type and
        // therefore a counter.
        static std::int64_t next = 1;
        token->value = next++;
        registered[token->value] = ComPtr<Handler>::share(handler);
        return S_OK;
    }
};

class WebView final : public ComObject<ICoreWebView2, iid_webview> {
public:
    // --- what the host calls
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = settings_.get();
        settings_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = runtime_string(record.source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                           EventRegistrationToken* token) override {
        return navigation_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                EventRegistrationToken* token) override {
        return frame_navigation_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        return failed_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE Reload() override {
        ++record.reloads;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        // Parsed without exceptions, so a message that is not JSON is recorded as a discarded
        // value instead of failing the call.
        record.posted.push_back(json::parse(utf8(message), nullptr, false));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                           EventRegistrationToken* token) override {
        return message_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
        return new_window_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                             EventRegistrationToken* token) override {
        return resource_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            ResourceContext context) override {
        // The context is stored as its integer value.
        record.filters.push_back({utf8(uri), static_cast<int>(context)});
        return S_OK;
    }

    // --- the page's side, on a test's request
    json request(const std::string& uri) {
        bool filtered = false;
        for (const auto& filter : record.filters) {
            std::string pattern = filter[0];
            filtered = filtered || (pattern.ends_with("*")
                                        ? uri.starts_with(pattern.substr(0, pattern.size() - 1))
                                        : uri == pattern);
        }
        if (!filtered) {
            return {{"filtered", false}};
        }
        // One args object is passed to every handler in token order, so a later handler sees, and
        // may replace, the response an earlier one put.
        auto args = ComPtr<ResourceArgs>::adopt(new ResourceArgs(uri));
        for (auto& [token, handler] : resource_.registered) {
            (void)handler->Invoke(this, args.get());
        }
        json answer = args->answer();
        answer["filtered"] = true;
        return answer;
    }
    // Whether the navigation went ahead.
    bool navigate(const std::string& uri, bool frame) {
        // Handlers share one args object, so a cancel by any of them cancels. Frame navigations go
        // only to the frame handlers and never change source.
        auto args = ComPtr<NavigationArgs>::adopt(new NavigationArgs(uri));
        for (auto& [token, handler] : (frame ? frame_navigation_ : navigation_).registered) {
            (void)handler->Invoke(this, args.get());
        }
        if (!args->cancel_ && !frame) {
            record.source = uri;
        }
        return !args->cancel_;
    }
    // The answer reports whether a handler marked the request handled and whether it supplied a
    // window.
    json new_window(const std::string& uri) {
        auto args = ComPtr<NewWindowArgs>::adopt(new NewWindowArgs(uri));
        for (auto& [token, handler] : new_window_.registered) {
            (void)handler->Invoke(this, args.get());
        }
        return {{"handled", args->handled_ != FALSE}, {"newWindow", args->new_window_}};
    }
    void message(const std::string& source, const std::string& text) {
        auto args = ComPtr<MessageArgs>::adopt(new MessageArgs(source, text));
        for (auto& [token, handler] : message_.registered) {
            (void)handler->Invoke(this, args.get());
        }
    }
    void fail(ProcessFailedKind kind) {
        auto args = ComPtr<FailureArgs>::adopt(new FailureArgs(kind));
        // Copying the map matters because Close calls drop_handlers, which clears registered while
        // the loop would still be iterating it.
        auto handlers = failed_.registered; // a handler may close this web view
        for (auto& [token, handler] : handlers) {
            (void)handler->Invoke(this, args.get());
        }
    }
    // Releases every handler reference the web view holds, so after Close no test request reaches
    // the host through this view.
    void drop_handlers() {
        navigation_.registered.clear();
        frame_navigation_.registered.clear();
        failed_.registered.clear();
        message_.registered.clear();
        new_window_.registered.clear();
        resource_.registered.clear();
    }

// Events the host is not expected to use: both adding and removing a handler answer E_NOTIMPL, a
// failure the host sees at once.
#define PELLARY_UNUSED_EVENT(name)                                                                 \
    HRESULT STDMETHODCALLTYPE add_##name(Unused*, EventRegistrationToken*) override {              \
        return E_NOTIMPL;                                                                          \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override {                     \
        return E_NOTIMPL;                                                                          \
    }
    PELLARY_UNUSED_EVENT(ContentLoading)
    PELLARY_UNUSED_EVENT(SourceChanged)
    PELLARY_UNUSED_EVENT(HistoryChanged)
    PELLARY_UNUSED_EVENT(NavigationCompleted)
    PELLARY_UNUSED_EVENT(FrameNavigationCompleted)
    PELLARY_UNUSED_EVENT(ScriptDialogOpening)
    PELLARY_UNUSED_EVENT(PermissionRequested)
    PELLARY_UNUSED_EVENT(DocumentTitleChanged)
    PELLARY_UNUSED_EVENT(ContainsFullScreenElementChanged)
#undef PELLARY_UNUSED_EVENT
#define PELLARY_UNUSED_REMOVE(name)                                                                \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override {                     \
        return E_NOTIMPL;                                                                          \
    }
    PELLARY_UNUSED_REMOVE(NavigationStarting)
    PELLARY_UNUSED_REMOVE(FrameNavigationStarting)
    PELLARY_UNUSED_REMOVE(ProcessFailed)
    PELLARY_UNUSED_REMOVE(WebMessageReceived)
    PELLARY_UNUSED_REMOVE(NewWindowRequested)
    PELLARY_UNUSED_REMOVE(WebResourceRequested)
#undef PELLARY_UNUSED_REMOVE
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, Unused*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, Unused*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, Unused*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GoForward() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, Unused**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override {
        return E_NOTIMPL;
    }

private:
    // Created with the web view and handed out by get_Settings for its whole life.
    ComPtr<Settings> settings_ = ComPtr<Settings>::adopt(new Settings);
    // Kept apart from frame_navigation_ although the types match, so frame navigations reach only
    // handlers registered through add_FrameNavigationStarting.
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> failed_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_;
};

// The web view the host holds now (a new one after each controller).
ComPtr<WebView> current;

// Wraps the web view made with it. Visibility, bounds and focus moves go into the global record,
// and the controller also keeps its own bounds for get_Bounds.
class Controller final : public ComObject<ICoreWebView2Controller, iid_controller> {
public:
    explicit Controller(ComPtr<WebView> view) : view_(std::move(view)) {}
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        *visible = record.visible ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record.visible = visible != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        *bounds = bounds_;
        return S_OK;
    }
    // Recorded as [left, top, right, bottom]: RECT{0, 0, 800, 600} becomes [0, 0, 800, 600].
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        bounds_ = bounds;
        record.bounds = {bounds.left, bounds.top, bounds.right, bounds.bottom};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override {
        ++record.focus_moves;
        return S_OK;
    }
    // Accepted and ignored, since nothing is drawn.
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    // Counts the close and drops the view's handlers. The WebView object itself stays referenced
    // by this controller and by current until a newer controller replaces it.
    HRESULT STDMETHODCALLTYPE Close() override {
        ++record.closed;
        if (view_) {
            view_->drop_handlers();
        }
        return S_OK;
    }
    // Adds a reference for the caller, as COM out-parameters require.
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        *view = view_.get();
        (*view)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(Unused*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(Unused*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_GotFocus(Unused*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_LostFocus(Unused*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(Unused*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        *parent = record.parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }

private:
    ComPtr<WebView> view_;
    RECT bounds_{};
};

// --- The thread that created the environment -----------------------------------------------------

HWND runtime_window = nullptr;

// Runs `work` on the runtime's thread, later: as the runtime answers asynchronously.
void later(std::function<void()> work) {
    // Heap-allocates the work and posts its address as lParam; runtime_procedure takes ownership
    // and runs it when the loop of the thread that made runtime_window dispatches the message.
    // Work runs in posting order and later can be called from any thread. runtime_window must
    // already exist, which stand_in_create_environment ensures.
    PostMessageW(runtime_window, run_request_message, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

LRESULT CALLBACK runtime_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == run_request_message) {
        // The unique_ptr deletes the function once it has run.
        std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(lparam));
        (*work)();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The address is recorded at once, but the NavigationStarting handlers run only from the message
// loop after Navigate has returned, as the runtime answers asynchronously. The lambda holds a
// reference to the view until then.
HRESULT WebView::Navigate(LPCWSTR uri) {
    const std::string address = utf8(uri);
    record.navigations.push_back(address);
    later([self = ComPtr<WebView>::share(this), address] { (void)self->navigate(address, false); });
    return S_OK;
}

// The id is the script's 1-based position as decimal text, so the third script gets "3". The
// temporary UTF-16 string lives until the end of the statement that invokes the handler, which
// covers the call.
HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    record.scripts.push_back(utf8(script));
    const std::string id = std::to_string(record.scripts.size());
    later(
        [handler = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(
             handler),
         id] {
            if (handler) {
                (void)handler->Invoke(S_OK, reinterpret_cast<LPCWSTR>(utf16(id).c_str()));
            }
        });
    return S_OK;
}

class Environment final : public ComObject<ICoreWebView2Environment, iid_environment> {
public:
    // The parent is recorded at once. On the message loop the handler then gets either E_FAIL or a
    // new controller whose web view becomes current.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        record.parent = parent;
        later([handler = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(
                   handler)] {
            // The environment switch is checked first, and || short-circuits, so while it is set
            // the one-shot flag is left for a later creation.
            if (failing("controller") || std::exchange(record.fail_next_controller, false)) {
                (void)handler->Invoke(E_FAIL, nullptr);
                return;
            }
            ++record.controllers;
            // Replaces current, so test requests always go to the newest web view; an older view
            // lives on only through references its controller or the host still hold.
            current = ComPtr<WebView>::adopt(new WebView);
            auto controller = ComPtr<Controller>::adopt(new Controller(current));
            (void)handler->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    // Builds the Response that ResourceArgs::answer later describes, with the reason and headers
    // kept as UTF-8.
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override {
        *response = new Response(content, status, utf8(reason), utf8(headers));
        return S_OK;
    }
};

// --- Watching the host free what it was given ----------------------------------------------------

class FreeWatch final : public IMallocSpy {
public:
    // Registered with CoRegisterMallocSpy, so COM calls these hooks around its task allocator's
    // operations. Every hook passes requests and sizes through unchanged; only PreFree looks at
    // the memory.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualGUID(iid, IID_IMallocSpy) || IsEqualGUID(iid, IID_IUnknown)) {
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Reference counts are not tracked, because free_watch is a static object inside a library
    // that is pinned and never unloaded.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override { return actual; }
    // Runs before the block is released, while its bytes are still readable. For a watched message
    // text it records whether every byte except the terminator is zero, then stops watching that
    // address. Returning the request unchanged frees the original block.
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override {
        std::lock_guard lock(record_mutex);
        if (auto found = record.message_texts.find(request); found != record.message_texts.end()) {
            const auto* bytes = static_cast<const std::uint8_t*>(request);
            bool zeroed = true;
            for (std::size_t i = 0; i < found->second; ++i) {
                zeroed = zeroed && bytes[i] == 0;
            }
            record.freed_texts.push_back(zeroed);
            record.message_texts.erase(found);
        }
        return request;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** new_request,
                                        BOOL) override {
        *new_request = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}
};

FreeWatch free_watch;

// --- The test's pipe
// ----------------------------------------------------------------------------------

json state() {
    // The lock is held for the whole copy because PreFree can append to freed_texts from another
    // thread.
    std::lock_guard lock(record_mutex);
    return {{"environment", record.environment},
            {"settings", record.settings},
            {"filters", record.filters},
            {"scripts", record.scripts},
            {"navigations", record.navigations},
            {"posted", record.posted},
            {"bounds", record.bounds},
            {"visible", record.visible},
            {"focusMoves", record.focus_moves},
            {"controllers", record.controllers},
            {"closed", record.closed},
            {"reloads", record.reloads},
            {"parent", reinterpret_cast<std::uintptr_t>(record.parent)},
            {"source", record.source},
            {"freedTexts", record.freed_texts}};
}

// Carries out one request on the runtime's thread.
json carry_out(const json& request) {
    // Runs inside posted work on the runtime's thread, so page-side calls and host callbacks
    // happen where the host expects them. "state" and "fail-next-controller" work before any web
    // view exists; every other op needs current.
    const std::string op = request.value("op", "");
    if (op == "state") {
        return state();
    }
    if (op == "fail-next-controller") {
        record.fail_next_controller = true;
        return json::object();
    }
    if (!current) {
        return {{"error", "no web view"}};
    }
    if (op == "request") {
        return current->request(request.at("uri"));
    }
    if (op == "navigate") {
        // frame defaults to false, so a request without it navigates the top frame and moves
        // source when allowed.
        return {{"allowed", current->navigate(request.at("uri"), request.value("frame", false))}};
    }
    if (op == "new-window") {
        return current->new_window(request.at("uri"));
    }
    if (op == "message") {
        current->message(request.at("source"), request.at("text"));
        return json::object();
    }
    if (op == "process-failed") {
        // The kind arrives as the enum's integer value.
        current->fail(static_cast<ProcessFailedKind>(request.at("kind").get<int>()));
        return json::object();
    }
    return {{"error", "unknown request " + op}};
}

// Only one pipe instance exists at a time. The loop creates it, waits for a client, answers that
// client's lines until a read fails or returns nothing, then disconnects and creates the pipe
// again for the next client. Failing to create the pipe ends the thread.
void serve_pipe() {
    const std::wstring name =
        L"\\\\.\\pipe\\pellary-webview-" + std::to_wstring(GetCurrentProcessId());
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 20,
                                       1 << 20, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            return;
        }
        // ERROR_PIPE_CONNECTED means the client connected between creation and ConnectNamedPipe,
        // which still counts as connected.
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            std::string pending;
            char chunk[4096];
            DWORD got = 0;
            // A read may end in the middle of a line or carry several lines. Bytes gather in
            // pending, each complete line is handled in order, and the rest waits for the next
            // read.
            while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
                pending.append(chunk, got);
                for (auto end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    const json request = json::parse(pending.substr(0, end), nullptr, false);
                    pending.erase(0, end + 1);
                    // The posted work captures these by reference. This thread waits below until
                    // answer is set, and the work sets it under the lock, so they stay alive as
                    // long as the work uses them.
                    std::mutex done_mutex;
                    std::condition_variable done_ready;
                    std::optional<json> answer;
                    later([&] {
                        json made = carry_out(request);
                        std::lock_guard lock(done_mutex);
                        answer = std::move(made);
                        done_ready.notify_one();
                    });
                    std::unique_lock lock(done_mutex);
                    // The predicate covers both an answer set before the wait starts and spurious
                    // wakeups.
                    done_ready.wait(lock, [&] { return answer.has_value(); });
                    // One JSON answer per line, in the order the requests arrived.
                    const std::string line = answer->dump() + "\n";
                    DWORD written = 0;
                    WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written,
                              nullptr);
                }
            }
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
}

} // namespace

// Exported as CreateWebViewEnvironmentWithOptionsInternal (stand_in.def).
extern "C" HRESULT STDMETHODCALLTYPE stand_in_create_environment(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // A null handler is refused before any state is set up or recorded.
    if (handler == nullptr) {
        return E_POINTER;
    }
    // Only the first call sets things up: it pins this library, creates the runtime window on the
    // calling thread, registers the malloc spy and starts the pipe thread. Later calls reuse all
    // of these.
    if (runtime_window == nullptr) {
        // Its pipe's thread and the malloc spy outlive any FreeLibrary: the library stays.
        HMODULE self = nullptr;
        // FROM_ADDRESS finds this library by the address of one of its own functions, and PIN
        // keeps it loaded until the process ends.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&stand_in_create_environment), &self);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = runtime_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"PellaryStandInRuntime";
        RegisterClassExW(&window_class);
        // HWND_MESSAGE makes a message-only window that is never shown. It belongs to the thread
        // creating it, so all work passed to later runs on this thread's message loop.
        runtime_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                                         HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
        (void)CoRegisterMallocSpy(&free_watch);
        std::thread(serve_pipe).detach();
    }
    // targetVersion is added only when the options expose the environment-options interface and
    // answer the version. The version string is then freed with CoTaskMemFree, as COM out-strings
    // require.
    json environment = {{"checkRunningInstance", check_running_instance},
                        {"runtimeType", runtime_type},
                        {"userDataFolder", utf8(user_data_folder)}};
    ComPtr<ICoreWebView2EnvironmentOptions> asked;
    if (options != nullptr &&
        SUCCEEDED(options->QueryInterface(iid_environment_options,
                                          reinterpret_cast<void**>(asked.out())))) {
        LPWSTR version = nullptr;
        if (SUCCEEDED(asked->get_TargetCompatibleBrowserVersion(&version))) {
            environment["targetVersion"] = utf8(version);
            CoTaskMemFree(version);
        }
    }
    record.environment = environment;
    // The handler is called later from the message loop. With the "environment" switch set it gets
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), which is 0x80070002, and no environment.
    later([handler =
               ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler)] {
        if (failing("environment")) {
            (void)handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
            return;
        }
        auto environment = ComPtr<Environment>::adopt(new Environment);
        (void)handler->Invoke(S_OK, environment.get());
    });
    // Returns S_OK at once; success or failure reaches the host only through the handler.
    return S_OK;
}
