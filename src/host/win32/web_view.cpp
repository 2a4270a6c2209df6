// A window's web view: its settings, the page served through the resource filter, the
// navigation and new-window refusals, the bridge's messages, and what happens when one of the
// runtime's processes fails.
#include "base/secret.h"
#include "host/call.h"
#include "host/win32/bridge.h"
#include "host/win32/bridge_script.h"
#include "host/win32/host_application.h"
#include "platform/text.h"

namespace pellary::host::win32 {
namespace {

using webview2::ICoreWebView2;

// Reinterprets the UTF-16 buffer as wchar_t, which on Windows has the same 16-bit layout. The
// pointer is valid only while `text` lives unchanged, so callers pass it straight into one runtime
// call. A temporary such as start_uri(window) lives until the end of that full expression, which
// covers the call.
const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Every view event handler receives the sending view and a pointer to its event's args interface.
// This alias fixes those two parameters, so each handler below names only its interface, its IID
// and its args type.
template <typename Handler, const GUID& iid, typename Args>
using EventHandler = Callback<Handler, iid, ICoreWebView2*, Args*>;

using ResourceRequested = EventHandler<webview2::ICoreWebView2WebResourceRequestedEventHandler,
                                       webview2::iid_web_resource_requested_handler,
                                       webview2::ICoreWebView2WebResourceRequestedEventArgs>;
using NavigationStarting = EventHandler<webview2::ICoreWebView2NavigationStartingEventHandler,
                                        webview2::iid_navigation_starting_handler,
                                        webview2::ICoreWebView2NavigationStartingEventArgs>;
using NewWindowRequested = EventHandler<webview2::ICoreWebView2NewWindowRequestedEventHandler,
                                        webview2::iid_new_window_requested_handler,
                                        webview2::ICoreWebView2NewWindowRequestedEventArgs>;
using MessageReceived = EventHandler<webview2::ICoreWebView2WebMessageReceivedEventHandler,
                                     webview2::iid_web_message_received_handler,
                                     webview2::ICoreWebView2WebMessageReceivedEventArgs>;
using ProcessFailed = EventHandler<webview2::ICoreWebView2ProcessFailedEventHandler,
                                   webview2::iid_process_failed_handler,
                                   webview2::ICoreWebView2ProcessFailedEventArgs>;
using ScriptAdded =
    Callback<webview2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
             webview2::iid_add_script_completed_handler, HRESULT, LPCWSTR>;

// The two parts are joined with nothing between them, so config.start_page is appended to
// page_origin exactly as configured. The same address serves the first navigation and the reload
// after a renderer failure, so both open the same page.
std::u16string start_uri(const WebWindow& window) {
    return std::u16string(page_origin) + to_utf16(window.config.start_page);
}

// Everything the page needs switched on, and everything a person or a page could use to leave
// or inspect it switched off.
HRESULT apply_settings(const WebWindow& window) {
    ComPtr<webview2::ICoreWebView2Settings> settings;
    HRESULT result = window.view->get_Settings(settings.out());
    // A call that succeeds yet leaves the pointer null is still a failure. It is reported as
    // E_POINTER, so the "settings" message of connect_web_view carries a code.
    if (FAILED(result) || !settings) {
        return FAILED(result) ? result : E_POINTER;
    }
    const WindowConfig& config = window.config;
    // The braced list calls every setter, left to right, before the loop looks at any result. So
    // all of them are attempted, and the loop then returns the first failure in list order; a
    // later failure is not reported when an earlier one is. Scripts, dev tools and the zoom
    // controls follow the window's configuration; the other settings are fixed.
    for (HRESULT step : {
             settings->put_IsScriptEnabled(config.scripts ? TRUE : FALSE),
             settings->put_IsWebMessageEnabled(TRUE),
             settings->put_AreDevToolsEnabled(config.dev_tools ? TRUE : FALSE),
             settings->put_AreDefaultContextMenusEnabled(FALSE),
             settings->put_IsStatusBarEnabled(FALSE),
             settings->put_IsZoomControlEnabled(config.zoom_hotkeys ? TRUE : FALSE),
             settings->put_AreHostObjectsAllowed(FALSE),
             settings->put_IsBuiltInErrorPageEnabled(FALSE),
         }) {
        if (FAILED(step)) {
            return step;
        }
    }
    // Runtimes older than the setting lack the interface; the keys stay as they are there.
    if (auto keys = settings.query<webview2::ICoreWebView2Settings3>(webview2::iid_settings3)) {
        // Where the interface exists, this setter's result becomes the function's result, so its
        // failure fails the whole setup. Where the interface is absent, the function succeeds with
        // S_OK.
        return keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    return S_OK;
}

// A failure to read the request or its address leaves the request with no response from the host,
// but the handler still answers S_OK. So does an environment that was reset after the browser
// process exited, since page_response builds its response through the environment. A page_response
// result that tests false sets nothing either; otherwise the result of put_Response is returned.
HRESULT on_resource_requested(WebWindow& window,
                              webview2::ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<webview2::ICoreWebView2WebResourceRequest> request;
    RuntimeString uri;
    if (FAILED(args->get_Request(request.out())) || !request ||
        FAILED(request->get_Uri(uri.out())) || !window.environment) {
        return S_OK;
    }
    if (auto response =
            page_response(*window.environment, window.application->configuration(), uri.view())) {
        return args->put_Response(response.get());
    }
    return S_OK;
}

// The page's origin only; a dropped file arrives as a navigation to its file: address.
HRESULT refuse_other_origins(WebWindow& window,
                             webview2::ICoreWebView2NavigationStartingEventArgs* args,
                             bool top_frame) {
    // A URI that cannot be read is treated like one outside the page: the navigation is cancelled,
    // and the cancel call's own result is returned.
    RuntimeString uri;
    if (FAILED(args->get_Uri(uri.out())) || !is_page_uri(uri.view())) {
        return args->put_Cancel(TRUE);
    }
    // Only a top-level navigation replaces the document whose listeners were registered. A frame
    // navigation (top_frame false) leaves the listeners in place.
    if (top_frame) {
        window.listeners.clear(); // a new document has no listeners yet
    }
    return S_OK;
}

// json is this function's own copy, taken by value. It is zeroed only after answer_message has
// built the posted message from it.
void answer_page(WebWindow& window, std::uint64_t id, bool ok, std::string json) {
    HostApplication::post_to_page(window, answer_message(id, ok, json));
    secure_zero(json);
}

// The filters run in order: a wrong source, a message that is not text, truncated text, and text
// that take_bridge_request cannot read as a call. Each filter returns S_OK, so a dropped message
// is never reported to the runtime as a handler failure. None of these messages gets an answer
// posted back.
HRESULT on_message(WebWindow& window, webview2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    // A message from any document but the page's own is not read at all.
    RuntimeString source;
    if (FAILED(args->get_Source(source.out())) || !is_page_uri(source.view())) {
        return S_OK;
    }
    // The bridge posts its calls as text; anything else is not a call.
    RuntimeString posted;
    if (FAILED(args->TryGetWebMessageAsString(posted.out()))) {
        return S_OK;
    }
    // A text that ends before its message does is not the call the page posted.
    if (!is_whole_message(posted.allocation())) {
        // The runtime's copy of the text is wiped on this rejecting path as well as after
        // conversion below, so neither path leaves the text in the buffer it came in.
        posted.wipe();
        return S_OK;
    }
    // From here on only `text` holds the message, because the runtime's buffer is wiped at once.
    std::string text = message_text(posted.view());
    posted.wipe();
    std::optional<BridgeRequest> request = take_bridge_request(text);
    if (!request) {
        return S_OK;
    }
    HostApplication& application = *window.application;
    // A command starting with "plugin:" is run at once by the window's own listeners under this
    // window's label, and it is answered before this returns. The request's arguments are wiped
    // after the listeners run. Every other command goes through the builder's command handler and
    // may be answered later.
    if (request->command.starts_with("plugin:")) {
        const auto reply = window.listeners.run(application.configuration(), window.config.label,
                                                request->command, request->arguments);
        answer_page(window, request->id, reply.ok, reply.json);
        wipe_json(request->arguments);
        return S_OK;
    }
    // The completion captures the label and id by value, not the window, because the call may
    // finish after the window is closed or its web view recreated. The answer is therefore posted
    // to the application, and the window is looked up again by label; if it is gone, the answer is
    // zeroed instead. Only Outcome::Answered marks the answer ok.
    const std::string label = window.config.label;
    const std::uint64_t id = request->id;
    auto call = std::make_shared<Call>(
        request->command, std::move(request->arguments), window.handle,
        [&application, label, id](Call::Outcome outcome, std::string answer) {
            application.post([&application, label, id, ok = outcome == Call::Outcome::Answered,
                              answer = std::move(answer)]() mutable {
                if (WebWindow* target = application.find(label)) {
                    answer_page(*target, id, ok, std::move(answer));
                } else {
                    secure_zero(answer);
                }
            });
        });
    // The call is rejected with the text of command_not_found for its command when no command
    // handler is installed, or when the handler returns false for this call.
    if (!application.builder().command || !application.builder().command(application, call)) {
        call->reject(command_not_found(request->command));
    }
    return S_OK;
}

HRESULT on_process_failed(WebWindow& window, webview2::ICoreWebView2ProcessFailedEventArgs* args) {
    webview2::ProcessFailedKind kind{};
    // A kind that cannot be read is ignored, so nothing is reloaded or recreated.
    if (FAILED(args->get_ProcessFailedKind(&kind))) {
        return S_OK;
    }
    switch (kind) {
    // Only a renderer exit or hang reloads the start address. frame_render_process_exited falls to
    // the default and reloads nothing. The Navigate result is ignored, and a view already reset by
    // a browser failure is skipped.
    case webview2::render_process_exited:
    case webview2::render_process_unresponsive:
        // The page loaded anew asks for the current state as it starts.
        if (window.view) {
            (void)window.view->Navigate(wide(start_uri(window)));
        }
        return S_OK;
    case webview2::browser_process_exited: {
        // A second browser-exit report while a recreation is pending is ignored. The flag is
        // cleared only in the completion of create_web_view below.
        if (window.recreating) {
            return S_OK;
        }
        // The runtime's objects are dead with their browser process: all of them are made anew,
        // though not from inside the dead web view's own callback.
        window.recreating = true;
        // The controller is moved into the posted task so that its Close runs later, outside this
        // callback. The view and environment are reset now, so handlers that run in the meantime,
        // such as on_resource_requested, find no environment. The listeners are cleared along with
        // the old document.
        auto dead = std::move(window.controller);
        window.view.reset();
        window.environment.reset();
        window.listeners.clear();
        HostApplication& application = *window.application;
        const std::string label = window.config.label;
        // The task keeps only the label. If the window has been closed by the time the task runs,
        // the dead controller is still closed, but nothing is recreated.
        application.post([&application, label, dead = std::move(dead)] {
            if (dead) {
                (void)dead->Close();
            }
            WebWindow* target = application.find(label);
            if (target == nullptr) {
                return;
            }
            application.create_web_view(
                *target, [&application, label](std::expected<void, std::string> made) {
                    WebWindow* again = application.find(label);
                    if (again == nullptr) {
                        return;
                    }
                    // recreating is cleared whether or not the new web view was made, so a later
                    // browser exit starts another recreation. A failure passes its message to
                    // lose_web_view.
                    again->recreating = false;
                    if (!made) {
                        application.lose_web_view(*again, made.error());
                    }
                });
        });
        return S_OK;
    }
    default:
        // Helper processes come back by themselves.
        return S_OK;
    }
}

} // namespace

// Expects window.view to be set, since it is dereferenced at once. Settings are applied first,
// then the event handlers and the resource filter are registered, then the bridge script is added;
// only the script's completion navigates to the page. done is called at most once: directly on a
// settings, events or bridge failure, otherwise from that completion.
void connect_web_view(WebWindow& window, Done done) {
    ICoreWebView2& view = *window.view;
    // Captures done by reference, so fail is used only before this function returns. The script
    // completion below copies done instead, because it can run later.
    auto fail = [&done](const char* step, HRESULT result) {
        done(std::unexpected("the web view could not be set up (" + std::string(step) +
                             "): " + hresult_text(result)));
    };
    if (HRESULT result = apply_settings(window); FAILED(result)) {
        fail("settings", result);
        return;
    }
    // One token receives every registration and is overwritten each time, so none of the handlers
    // can be removed later through it.
    EventRegistrationToken token{};
    // The trailing "*" makes the filter match every address that starts with the page's origin,
    // such as the origin followed by the start page. Those requests then reach
    // on_resource_requested.
    const std::u16string filter = std::u16string(page_origin) + u"*";
    // All registrations run in this array's order before any result is checked. The first failure
    // in that order is reported as the "events" step.
    const HRESULT steps[] = {
        view.add_WebResourceRequested(
            ResourceRequested::make([&window](ICoreWebView2*, auto* args) {
                return on_resource_requested(window, args);
            }).get(),
            &token),
        view.AddWebResourceRequestedFilter(wide(filter), webview2::resource_context_all),
        view.add_NavigationStarting(NavigationStarting::make([&window](ICoreWebView2*, auto* args) {
                                        return refuse_other_origins(window, args, true);
                                    }).get(),
                                    &token),
        view.add_FrameNavigationStarting(
            NavigationStarting::make([&window](ICoreWebView2*, auto* args) {
                return refuse_other_origins(window, args, false);
            }).get(),
            &token),
        // Handled, with no new window given: nothing opens.
        view.add_NewWindowRequested(NewWindowRequested::make([](ICoreWebView2*, auto* args) {
                                        return args->put_Handled(TRUE);
                                    }).get(),
                                    &token),
        view.add_WebMessageReceived(MessageReceived::make([&window](ICoreWebView2*, auto* args) {
                                        return on_message(window, args);
                                    }).get(),
                                    &token),
        view.add_ProcessFailed(ProcessFailed::make([&window](ICoreWebView2*, auto* args) {
                                   return on_process_failed(window, args);
                               }).get(),
                               &token),
    };
    for (HRESULT result : steps) {
        if (FAILED(result)) {
            fail("events", result);
            return;
        }
    }
    // The page is asked for only once the bridge is sure to run before its script.
    auto answered = std::make_shared<bool>(false);
    const std::u16string script = to_utf16(bridge_script);
    const HRESULT added = view.AddScriptToExecuteOnDocumentCreated(
        wide(script),
        ScriptAdded::make([&window, done, answered](HRESULT result, LPCWSTR) {
            if (std::exchange(*answered, true)) {
                return S_OK;
            }
            // A browser-process failure may reset the view before this completion runs. That case
            // is reported as a bridge failure with E_POINTER.
            if (FAILED(result) || !window.view) {
                done(std::unexpected("the web view could not be set up (bridge): " +
                                     hresult_text(FAILED(result) ? result : E_POINTER)));
                return S_OK;
            }
            const HRESULT navigated = window.view->Navigate(wide(start_uri(window)));
            if (FAILED(navigated)) {
                done(std::unexpected("the page could not be opened: " + hresult_text(navigated)));
            } else {
                done({});
            }
            return S_OK;
        }).get());
    if (FAILED(added) && !std::exchange(*answered, true)) {
        fail("bridge", added);
    }
}

} // namespace pellary::host::win32
