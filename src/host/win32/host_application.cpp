// The windows host's application: the window class and procedure, the message loop with its
// queue of posted work, and the framework's build and run.
#include "host/win32/host_application.h"

#include "base/secret.h"
#include "host/win32/bridge.h"
#include "host/win32/common_item_dialogs.h"
#include "host/win32/webview_host.h"
#include "platform/system_folders.h"
#include "platform/text.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace pellary::host::win32 {
namespace {

constexpr wchar_t window_class[] = L"PellaryWindow";
constexpr wchar_t message_window_class[] = L"PellaryMessages";
constexpr UINT run_posted_message = WM_APP + 1;
constexpr WORD icon_resource = 32512;

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A window handle for the program: every operation is posted to the main thread and finds the
// window there by label, so a handle that outlives its window does nothing.
class WindowHandle final : public Window, public NativeWindow {
public:
    WindowHandle(HostApplication& application, std::string label)
        : application_(application), label_(std::move(label)) {}
    std::string label() const override { return label_; }
    Application& application() const override { return application_; }
    void unminimize() override {
        application_.post([&application = application_, label = label_] {
            if (WebWindow* window = application.find(label); window && IsIconic(window->hwnd)) {
                ShowWindow(window->hwnd, SW_RESTORE);
            }
        });
    }
    void set_focus() override {
        application_.post([&application = application_, label = label_] {
            if (WebWindow* window = application.find(label)) {
                SetForegroundWindow(window->hwnd);
                SetFocus(window->hwnd);
            }
        });
    }
    void close_refused(const std::string& reason) override {
        application_.post([&application = application_, label = label_, reason] {
            if (WebWindow* window = application.find(label)) {
                application.close_refused(*window, reason);
            }
        });
    }
    void* native_window() const override { return hwnd.load(); }

    std::atomic<HWND> hwnd = nullptr;

private:
    HostApplication& application_;
    std::string label_;
};

int scaled(int logical, UINT dpi) {
    return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The outer size of a window whose client area is `client` logical pixels at `dpi`.
SIZE outer_size(HWND hwnd, Size client, UINT dpi) {
    RECT rect{0, 0, scaled(client.width, dpi), scaled(client.height, dpi)};
    AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// The work area of the window's monitor (the primary one when it is on none).
std::optional<RECT> work_area(HWND hwnd) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        return std::nullopt;
    }
    return monitor.rcWork;
}

// A size no larger than the work area: on a small screen at a high DPI the scaled size may not
// fit, and a window larger than its screen has its title bar or its edges out of reach.
SIZE within(SIZE size, const std::optional<RECT>& area) {
    if (area) {
        size.cx = std::min(size.cx, area->right - area->left);
        size.cy = std::min(size.cy, area->bottom - area->top);
    }
    return size;
}

// The configured size at the window's DPI, centred on its monitor's work area (or where the
// system put it), the whole window within that area.
void place(WebWindow& window) {
    const UINT dpi = GetDpiForWindow(window.hwnd);
    const std::optional<RECT> area = work_area(window.hwnd);
    const SIZE size = within(outer_size(window.hwnd, window.config.size, dpi), area);
    RECT frame{};
    GetWindowRect(window.hwnd, &frame);
    LONG x = frame.left;
    LONG y = frame.top;
    if (area) {
        if (window.config.centered) {
            x = area->left + (area->right - area->left - size.cx) / 2;
            y = area->top + (area->bottom - area->top - size.cy) / 2;
        }
        x = std::clamp(x, area->left, area->right - size.cx);
        y = std::clamp(y, area->top, area->bottom - size.cy);
    }
    SetWindowPos(window.hwnd, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Ends the message box that `owner` owns, as its OK button does.
void end_refusal_box(HWND owner) {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND candidate, LPARAM wanted) -> BOOL {
            wchar_t name[8] = {};
            GetClassNameW(candidate, name, 8);
            if (GetWindow(candidate, GW_OWNER) == reinterpret_cast<HWND>(wanted) &&
                std::wstring_view(name) == L"#32770") {
                EndDialog(candidate, IDOK);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(owner));
}

// Brings the box the window owns, or else the window, to the front.
void bring_forward(HWND window) {
    const HWND popup = GetLastActivePopup(window);
    SetForegroundWindow(popup != nullptr ? popup : window);
}

void fit_web_view(WebWindow& window) {
    RECT client{};
    if (window.controller && GetClientRect(window.hwnd, &client)) {
        (void)window.controller->put_Bounds(client);
    }
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    // WM_GETMINMAXINFO comes before WM_NCCREATE, when no window is known yet.
    auto* window = reinterpret_cast<WebWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (window == nullptr) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    switch (message) {
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        const UINT dpi = GetDpiForWindow(hwnd);
        if (window->config.min_size) {
            // The window's placement may have had to make it smaller than its least size.
            const SIZE least =
                within(outer_size(hwnd, *window->config.min_size, dpi), work_area(hwnd));
            limits->ptMinTrackSize = {least.cx, least.cy};
        }
        if (window->config.max_size) {
            const SIZE most = outer_size(hwnd, *window->config.max_size, dpi);
            limits->ptMaxTrackSize = {most.cx, most.cy};
        }
        return 0;
    }
    case WM_DPICHANGED: {
        // The system's suggestion keeps the window's logical size on the new monitor.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        fit_web_view(*window);
        return 0;
    case WM_MOVE:
        if (window->controller) {
            (void)window->controller->NotifyParentWindowPositionChanged();
        }
        return 0;
    case WM_ACTIVATE: {
        const bool active = LOWORD(wparam) != WA_INACTIVE;
        DefWindowProcW(hwnd, message, wparam, lparam); // the keyboard focus to the window
        if (active && window->controller) {
            (void)window->controller->MoveFocus(webview2::move_focus_programmatic);
        }
        WindowEvent event(active ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
        window->application->hand_over(*window, event);
        return 0;
    }
    case WM_CLOSE: {
        if (window->refusal_shown) {
            // The box that says why the last close was refused answers this one too.
            bring_forward(hwnd);
            return 0;
        }
        WindowEvent event(WindowEvent::Kind::CloseRequested);
        window->application->hand_over(*window, event);
        if (!event.close_prevented()) {
            DestroyWindow(hwnd);
        }
        return 0;
    }
    case WM_QUERYENDSESSION:
        return window->application->hold_session_end(*window) ? FALSE : TRUE;
    case WM_ENDSESSION:
        if (wparam != FALSE) {
            window->application->end_session(*window);
        }
        return 0;
    case WM_DESTROY: {
        window->alive = false;
        if (window->controller) {
            (void)window->controller->Close();
        }
        window->controller.reset();
        window->view.reset();
        WindowEvent event(WindowEvent::Kind::Destroyed);
        window->application->hand_over(*window, event);
        // The last window gone ends the program, as the framework does.
        window->application->exit(0);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

LRESULT CALLBACK message_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    } else if (message == run_posted_message) {
        if (auto* application =
                reinterpret_cast<HostApplication*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
            application->run_posted();
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The program's own icon at the system's large or small size (kept for the process's life); a
// program without one (a test) gets the system's.
HICON program_icon(int which) {
    const bool big = which == ICON_BIG;
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                   GetSystemMetrics(big ? SM_CXICON : SM_CXSMICON),
                   GetSystemMetrics(big ? SM_CYICON : SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
}

bool register_classes() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW main{};
    main.cbSize = sizeof main;
    main.style = CS_HREDRAW | CS_VREDRAW;
    main.lpfnWndProc = window_procedure;
    main.hInstance = instance;
    main.hIcon = program_icon(ICON_BIG);
    main.hIconSm = program_icon(ICON_SMALL);
    main.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    main.lpszClassName = window_class;
    WNDCLASSEXW messages{};
    messages.cbSize = sizeof messages;
    messages.lpfnWndProc = message_procedure;
    messages.hInstance = instance;
    messages.lpszClassName = message_window_class;
    return (RegisterClassExW(&main) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) &&
           (RegisterClassExW(&messages) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
}

DWORD window_style(const WindowConfig& config) {
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    if (config.resizable) {
        style |= WS_THICKFRAME;
    }
    if (config.maximizable) {
        style |= WS_MAXIMIZEBOX;
    }
    if (config.minimizable) {
        style |= WS_MINIMIZEBOX;
    }
    return style;
}

} // namespace

HostApplication::HostApplication(Builder builder, AppConfiguration configuration,
                                 RuntimeLibrary runtime, WinPath user_data_folder)
    : builder_(std::move(builder)), configuration_(std::move(configuration)),
      runtime_(std::move(runtime)), user_data_folder_(std::move(user_data_folder)),
      main_thread_(GetCurrentThreadId()) {}

HostApplication::~HostApplication() {
    if (message_window_ != nullptr) {
        DestroyWindow(message_window_);
    }
}

std::expected<void, std::string> HostApplication::start() {
    if (!register_classes()) {
        return std::unexpected("the window class could not be registered: " +
                               IoError::from_code(GetLastError(), "RegisterClassExW").text());
    }
    message_window_ = CreateWindowExW(0, message_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, GetModuleHandleW(nullptr), this);
    if (message_window_ == nullptr) {
        return std::unexpected("the program's message window could not be made: " +
                               IoError::from_code(GetLastError(), "CreateWindowExW").text());
    }
    return {};
}

void HostApplication::emit(std::string_view event, std::string payload_json) {
    post([this, event = std::string(event), payload = std::move(payload_json)] {
        for (auto& window : windows_) {
            if (window->alive && window->view && window->listeners.listens_to(event)) {
                post_to_page(*window, event_message(event, payload));
            }
        }
    });
}

std::shared_ptr<Window> HostApplication::window(std::string_view label) {
    // The list of windows is fixed once the application is built.
    for (auto& window : windows_) {
        if (window->config.label == label) {
            return window->handle;
        }
    }
    return nullptr;
}

void HostApplication::exit(int code) {
    Application::exit(code);
    post([this, code] {
        if (quitting_) {
            return;
        }
        if (const auto shown = std::ranges::find_if(
                windows_, [](const auto& window) { return window->refusal_shown; });
            shown != windows_.end()) {
            // The box of a refused close runs its own loop below this work, and the program
            // can end only once that loop has: the box goes, and its end asks for this exit
            // again. (Nobody may be there to dismiss it: the session may be ending.)
            exit_after_refusal_ = code;
            end_refusal_box((*shown)->hwnd);
            return;
        }
        quitting_ = true;
        exit_code_ = code;
        if (lost_) {
            const std::u16string text = to_utf16("Pellary lost its window: " + *lost_);
            MessageBoxW(nullptr, wide(text), L"Pellary", MB_OK | MB_ICONERROR);
            exit_code_ = web_view_lost_exit_code;
        }
        for (auto& window : windows_) {
            if (window->controller) {
                (void)window->controller->Close();
            }
        }
        PostQuitMessage(exit_code_);
    });
}

void HostApplication::post(std::function<void()> work) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(work));
    }
    PostMessageW(message_window_, run_posted_message, 0, 0);
}

void HostApplication::run_posted() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(posted_mutex_);
            if (posted_.empty()) {
                return;
            }
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
}

bool HostApplication::on_main_thread() const {
    return GetCurrentThreadId() == main_thread_;
}

WebWindow* HostApplication::find(std::string_view label) {
    for (auto& window : windows_) {
        if (window->config.label == label && window->alive) {
            return window.get();
        }
    }
    return nullptr;
}

void HostApplication::hand_over(WebWindow& window, WindowEvent& event) {
    if (builder_.window_event) {
        builder_.window_event(window.handle, event);
    }
}

void HostApplication::pump_until(const std::function<bool()>& finished) {
    MSG message;
    while (!finished()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam)); // for the loop that owns it
            return;
        }
        if (got == -1) {
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

int HostApplication::run_loop() {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            return static_cast<int>(message.wParam);
        }
        if (got == -1) {
            return exit_code_;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

std::expected<void, std::string> HostApplication::create_window(const WindowConfig& config) {
    auto owned = std::make_unique<WebWindow>();
    WebWindow& window = *owned;
    window.application = this;
    window.config = config;
    auto handle = std::make_shared<WindowHandle>(*this, config.label);
    window.handle = handle;
    windows_.push_back(std::move(owned));

    window.hwnd =
        CreateWindowExW(0, window_class, wide(to_utf16(config.title)), window_style(config),
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                        nullptr, GetModuleHandleW(nullptr), &window);
    if (window.hwnd == nullptr) {
        return std::unexpected("the window could not be made: " +
                               IoError::from_code(GetLastError(), "CreateWindowExW").text());
    }
    handle->hwnd = window.hwnd;
    // The class's icons, also as the window's own, which the taskbar and Alt+Tab ask for.
    for (const int which : {ICON_BIG, ICON_SMALL}) {
        SendMessageW(window.hwnd, WM_SETICON, which, reinterpret_cast<LPARAM>(program_icon(which)));
    }
    place(window);

    std::optional<std::expected<void, std::string>> outcome;
    create_web_view(
        window, [&outcome](std::expected<void, std::string> made) { outcome = std::move(made); });
    pump_until([&] { return outcome.has_value(); });
    if (!outcome) {
        return std::unexpected(std::string("the program was asked to end while it started"));
    }
    if (!*outcome) {
        return std::unexpected(outcome->error());
    }
    if (config.visible) {
        ShowWindow(window.hwnd, SW_SHOWNORMAL);
        if (config.focused) {
            SetForegroundWindow(window.hwnd);
        }
    }
    return {};
}

void HostApplication::create_web_view(WebWindow& window, Done done) {
    runtime_.create_environment(
        user_data_folder_,
        [&window,
         done](std::expected<ComPtr<webview2::ICoreWebView2Environment>, std::string> environment) {
            if (!environment) {
                done(std::unexpected(environment.error()));
                return;
            }
            window.environment = std::move(*environment);
            using ControllerCompleted =
                Callback<webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                         webview2::iid_create_controller_completed_handler, HRESULT,
                         webview2::ICoreWebView2Controller*>;
            auto answered = std::make_shared<bool>(false);
            auto handler = ControllerCompleted::make(
                [&window, done, answered](HRESULT result,
                                          webview2::ICoreWebView2Controller* controller) {
                    if (std::exchange(*answered, true)) {
                        return S_OK;
                    }
                    if (FAILED(result) || controller == nullptr) {
                        done(std::unexpected("the web view could not be made: " +
                                             hresult_text(FAILED(result) ? result : E_POINTER)));
                        return S_OK;
                    }
                    window.controller =
                        ComPtr<webview2::ICoreWebView2Controller>::share(controller);
                    if (FAILED(controller->get_CoreWebView2(window.view.out())) || !window.view) {
                        done(std::unexpected(std::string("the web view could not be made: it "
                                                         "has no page")));
                        return S_OK;
                    }
                    fit_web_view(window);
                    (void)controller->put_IsVisible(TRUE);
                    connect_web_view(window, done);
                    return S_OK;
                });
            const HRESULT started =
                window.environment->CreateCoreWebView2Controller(window.hwnd, handler.get());
            if (FAILED(started) && !std::exchange(*answered, true)) {
                done(std::unexpected("the web view could not be made: " + hresult_text(started)));
            }
        });
}

void HostApplication::lose_web_view(WebWindow& window, const std::string& error) {
    lost_ = error;
    window.lost = true;
    // As if the user closed the window: the program locks the vault before it ends.
    PostMessageW(window.hwnd, WM_CLOSE, 0, 0);
}

void HostApplication::close_refused(WebWindow& window, const std::string& reason) {
    window.awaiting_lock = false;
    // With a page, the page shows the reason.
    if (!window.lost) {
        return;
    }
    if (window.refusal_shown) {
        bring_forward(window.hwnd);
        return;
    }
    window.refusal_shown = true;
    const std::u16string text = to_utf16(reason);
    MessageBoxW(window.hwnd, wide(text), L"Pellary", MB_OK | MB_ICONERROR);
    window.refusal_shown = false;
    if (const std::optional<int> code = std::exchange(exit_after_refusal_, std::nullopt)) {
        exit(*code);
    }
}

bool HostApplication::hold_session_end(WebWindow& window) {
    WindowEvent event(WindowEvent::Kind::SessionEnding);
    hand_over(window, event);
    if (!event.close_prevented()) {
        return false;
    }
    // Kept up after a failed lock too, so the user sees why the session waits.
    window.awaiting_lock = true;
    ShutdownBlockReasonCreate(window.hwnd, L"Pellary is locking your vault.");
    return true;
}

void HostApplication::end_session(WebWindow& window) {
    if (quitting_) {
        return;
    }
    if (!hold_session_end(window)) {
        exit(0); // nothing to lock: ends as a close does
        return;
    }
    // The system ends the process once this returns: not before the lock has answered. An
    // exit asked for means the vault is locked, also while a box's loop still has to end.
    pump_until([&] { return exit_requested().has_value() || !window.awaiting_lock; });
}

void HostApplication::post_to_page(WebWindow& window, std::string json) {
    if (!window.view) {
        secure_zero(json);
        return;
    }
    std::u16string text = to_utf16(json);
    (void)window.view->PostWebMessageAsJson(wide(text));
    secure_zero(text.data(), text.size() * sizeof(char16_t));
    secure_zero(json);
}

// --- WebViewFramework -----------------------------------------------------------------------

std::expected<std::shared_ptr<Application>, std::string>
WebViewFramework::build(Builder builder, AppConfiguration configuration) {
    // The runtime's objects and callbacks belong to this thread's single-threaded apartment,
    // for the rest of the process.
    static const Apartment apartment;
    if (!apartment.ready()) {
        return std::unexpected("COM could not be started: " + hresult_text(apartment.result()));
    }
    auto location = locate_runtime(browser_folder_from_environment());
    if (!location) {
        return std::unexpected(location.error());
    }
    auto runtime = RuntimeLibrary::load(*location);
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    auto local = local_app_data();
    if (!local) {
        return std::unexpected("the local application-data folder, where the web view keeps its "
                               "profile, is unknown: " +
                               local.error().text());
    }
    // The runtime's profile, in a folder of the program's own.
    WinPath profile = local->join(to_utf16(configuration.package.identifier));
    auto application = std::make_shared<HostApplication>(
        std::move(builder), std::move(configuration), std::move(*runtime), std::move(profile));
    // An application, once built, lives until the process ends: handles of its windows and
    // work posted to its event loop may outlast every other owner.
    static std::vector<std::shared_ptr<HostApplication>> built;
    built.push_back(application);
    if (auto started = application->start(); !started) {
        return std::unexpected(started.error());
    }
    application->set_dialogs(std::make_shared<CommonItemDialogs>());
    if (application->builder().setup) {
        application->builder().setup(*application);
    }
    for (const WindowConfig& window : application->configuration().windows) {
        if (auto made = application->create_window(window); !made) {
            return std::unexpected(made.error());
        }
    }
    return application;
}

int WebViewFramework::run(Application& application) {
    return static_cast<HostApplication&>(application).run_loop();
}

} // namespace pellary::host::win32
