// The windows program in its window, under Wine with a virtual display, against the stand-in web
// view runtime that the Wine prefix holds: the test starts pellary.exe, plays the page's side
// through the stand-in's pipe, reads what the host answered, and looks at the window itself.
// Closing with a vault uses the simulator of the Wine prefix (one of this test's own).
#include "base/secret.h"
#include "bitlocker/bitlocker_backend.h"
#include "imagekit.h"
#include "lib/setup.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win32/windows_headers.h"
#include "psim/psim_run.h"
#include "sha256.h"
#include "storage.h"
#include "support/test_support.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace pellary {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::read_host_file;

constexpr const char* page = "http://pellary.localhost/index.html";
constexpr std::string_view password = "correct horse battery";

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) |
                                    ((i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8) |
                                    (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

std::string bytes_of_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The program, started beside this test, and the stand-in runtime inside it.
class Pellary {
public:
    Pellary() {
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const WinPath program =
            WinPath(reinterpret_cast<const char16_t*>(self)).parent()->join(u"pellary.exe");
        auto started = create_process({.application = program,
                                       .command_line = u"\"" + program.units() + u"\"",
                                       .environment = std::nullopt,
                                       .creation_flags = 0,
                                       .std_handles = std::nullopt,
                                       .tree = ProcessTree::Whole});
        if (!started) {
            ADD_FAILURE() << started.error().text();
            return;
        }
        process_ = std::move(*started);
        const std::wstring name = L"\\\\.\\pipe\\pellary-webview-" + std::to_wstring(process_.id());
        for (int tries = 0; tries < 600 && pipe_ == INVALID_HANDLE_VALUE; ++tries) {
            pipe_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
            if (pipe_ == INVALID_HANDLE_VALUE) {
                if (ended(0)) {
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
        if (pipe_ == INVALID_HANDLE_VALUE) {
            const bool gone = ended(0);
            ADD_FAILURE() << "the stand-in runtime never opened its pipe; the program "
                          << (gone ? "ended with code " +
                                         std::to_string(process_.exit_code().value_or(0))
                                   : std::string("still runs"));
        }
    }
    ~Pellary() {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe_);
        }
        if (process_.valid() && !ended(0)) {
            (void)process_.terminate(1);
        }
    }
    Pellary(const Pellary&) = delete;
    Pellary& operator=(const Pellary&) = delete;

    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        DWORD written = 0;
        if (!WriteFile(pipe_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
            return {{"error", "the pipe is closed"}};
        }
        std::string answer;
        char byte = 0;
        DWORD got = 0;
        while (ReadFile(pipe_, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') {
            answer += byte;
        }
        return json::parse(answer, nullptr, false);
    }
    json state() {
        json answer = ask({{"op", "state"}});
        return answer.is_object() ? answer : json::object();
    }

    // Waits until `holds` is true of the stand-in's state; answers that state.
    json wait_for(const std::function<bool(const json&)>& holds,
                  std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        json now = state();
        while (!holds(now) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            now = state();
        }
        return now;
    }
    // Waits for the page to have been asked for; answers the window.
    HWND started() {
        const json now = wait_for([](const json& s) { return s["source"] == page; });
        EXPECT_EQ(now["source"], page);
        return now["parent"].is_number_unsigned()
                   ? reinterpret_cast<HWND>(now["parent"].get<std::uintptr_t>())
                   : nullptr;
    }

    // A web message of the page: a call with this id, as the bridge posts it.
    void call(std::int64_t id, const std::string& command, const json& args = json::object(),
              const std::string& source = page) {
        post(std::to_string(id) + " " + json{{"command", command}, {"args", args}}.dump(), source);
    }
    void post(const std::string& text, const std::string& source = page) {
        ask({{"op", "message"}, {"source", source}, {"text", text}});
    }
    // The messages posted to the page that match, once there are `count` of them.
    json posted(const std::function<bool(const json&)>& matches, std::size_t count = 1,
                std::chrono::milliseconds limit = 20s) {
        json found = json::array();
        wait_for(
            [&](const json& s) {
                found = json::array();
                for (const auto& message : s["posted"]) {
                    if (matches(message)) {
                        found.push_back(message);
                    }
                }
                return found.size() >= count;
            },
            limit);
        return found;
    }
    json answer(std::int64_t id, std::chrono::milliseconds limit = 20s) {
        json found = posted([id](const json& m) { return m["kind"] == "answer" && m["id"] == id; },
                            1, limit);
        return found.empty() ? json() : found[0];
    }

    [[nodiscard]] bool ended(std::uint32_t milliseconds) {
        auto waited = process_.wait(milliseconds);
        return waited && *waited == WaitResult::Ended;
    }
    [[nodiscard]] std::optional<std::uint32_t> exit_code(std::chrono::milliseconds limit = 60s) {
        if (!ended(static_cast<std::uint32_t>(limit.count()))) {
            return std::nullopt;
        }
        auto code = process_.exit_code();
        return code ? std::optional(*code) : std::nullopt;
    }
    [[nodiscard]] std::uint32_t id() const { return process_.id(); }

private:
    Process process_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

RECT client_rect(HWND window) {
    RECT rect{};
    GetClientRect(window, &rect);
    return rect;
}

std::string window_title(HWND window) {
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    return to_utf8_lossy(reinterpret_cast<const char16_t*>(title));
}

// The prefix's display resolution while it lives, where Wine keeps it (the user's desktop
// settings); a program started meanwhile takes it as its DPI.
class LogPixels {
public:
    explicit LogPixels(DWORD dpi) { set(dpi); }
    ~LogPixels() { set(USER_DEFAULT_SCREEN_DPI); }
    LogPixels(const LogPixels&) = delete;
    LogPixels& operator=(const LogPixels&) = delete;

private:
    static void set(DWORD dpi) {
        EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels",
                                  REG_DWORD, &dpi, sizeof dpi),
                  ERROR_SUCCESS);
    }
};

RECT window_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// The window's outer size for a client area of `width` × `height` logical pixels at `dpi`: the
// scaled client area in the window's frame. (The program's DPI, not this test's: under Wine a
// process takes the prefix's DPI once, when it starts.)
SIZE outer_size(HWND window, int width, int height, UINT dpi) {
    const RECT frame = window_rect(window);
    const RECT client = client_rect(window);
    return {MulDiv(width, static_cast<int>(dpi), 96) + (frame.right - frame.left) - client.right,
            MulDiv(height, static_cast<int>(dpi), 96) + (frame.bottom - frame.top) - client.bottom};
}

// The message boxes the process shows now.
std::vector<HWND> message_boxes(DWORD process) {
    struct Search {
        DWORD process;
        std::vector<HWND> found;
    } search{process, {}};
    EnumWindows(
        [](HWND candidate, LPARAM data) -> BOOL {
            auto* wanted = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            wchar_t name[32] = {};
            GetClassNameW(candidate, name, 32);
            if (owner == wanted->process && std::wstring_view(name) == L"#32770" &&
                IsWindowVisible(candidate)) {
                wanted->found.push_back(candidate);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message box the process shows, once it is there; null after 20 s without one.
HWND message_box(DWORD process) {
    for (int tries = 0; tries < 400; ++tries) {
        std::this_thread::sleep_for(50ms);
        if (const std::vector<HWND> boxes = message_boxes(process); !boxes.empty()) {
            return boxes.front();
        }
    }
    return nullptr;
}

// Sends `message` to the program's window and waits for its answer, for as long as a lock may
// take.
LRESULT send_to_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    EXPECT_NE(SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 120000, &result), 0)
        << message;
    return static_cast<LRESULT>(result);
}

std::string box_text(HWND box) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 512);
    return to_utf8_lossy(reinterpret_cast<const char16_t*>(text));
}

// Presses the box's OK and waits until it is gone.
void dismiss(HWND box) {
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    for (int tries = 0; tries < 400 && IsWindow(box); ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(IsWindow(box));
}

class WindowsHost : public ::testing::Test {
protected:
    void SetUp() override {
        // Window sizes in the screen's own pixels, whatever the program's DPI.
        ASSERT_TRUE(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
        auto settings = settings_file_path();
        ASSERT_TRUE(settings);
        settings_ = *settings;
        remember(std::nullopt);
    }
    void TearDown() override { remember(std::nullopt); }

    // The vault the program finds in its settings file when it starts.
    void remember(const std::optional<WinPath>& vault) {
        std::error_code ignored;
        const std::filesystem::path file(
            std::wstring(settings_.units().begin(), settings_.units().end()));
        if (!vault) {
            std::filesystem::remove(file, ignored);
            return;
        }
        std::filesystem::create_directories(file.parent_path(), ignored);
        std::ofstream(file, std::ios::binary) << json{{"vaultPath", vault->text()}}.dump();
    }

    // A vault of the simulator's, unlocked with a drive letter, remembered by the program.
    WinPath unlocked_vault() {
        const WinPath vault = locked_vault();
        auto unlocked = production_parts().backend->unlock(vault, password);
        EXPECT_TRUE(testing::succeeded(unlocked));
        return vault;
    }
    // A vault of the simulator's, locked, remembered by the program.
    WinPath locked_vault() {
        testing::forget_simulated_disks();
        const WinPath vault = temp_.win("v.vhdx");
        imagekit::VaultImageOptions options;
        options.vhdx.virtual_size = 256 * imagekit::MiB;
        EXPECT_TRUE(imagekit::make_vault_image(options).file.save(temp_.host("v.vhdx")));
        EXPECT_TRUE(testing::succeeded(psim::seed_vault(vault, password)));
        remember(vault);
        return vault;
    }

    static bool detached(const WinPath& vault) {
        auto status = production_parts().backend->status(vault);
        return status && *status == DiskStatus(DetachedDisk{});
    }

    WinPath settings_;
    testing::TempFolder temp_;
};

TEST_F(WindowsHost, OpensItsWindowAsConfigured) {
    Pellary program;
    const HWND window = program.started();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(window_title(window), "Pellary");
    const UINT dpi = GetDpiForWindow(window);
    const RECT client = client_rect(window);
    EXPECT_EQ(client.right, MulDiv(480, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(520, dpi, 96));
    // Centred on the work area, and the web view fills the client area.
    RECT frame{};
    GetWindowRect(window, &frame);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    EXPECT_NEAR(frame.left - area.left, area.right - frame.right, 1);
    EXPECT_NEAR(frame.top - area.top, area.bottom - frame.bottom, 1);
    const json state = program.state();
    EXPECT_EQ(state["bounds"], (json{0, 0, client.right, client.bottom}));
    EXPECT_EQ(state["visible"], true);
    // Files dropped on the window are not taken. (Its icon cannot be read from another process
    // under Wine.)
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);

    // It cannot be made smaller than its minimum, and the web view follows its size.
    SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
    const RECT least = client_rect(window);
    EXPECT_EQ(least.right, MulDiv(400, dpi, 96));
    EXPECT_EQ(least.bottom, MulDiv(460, dpi, 96));
    SetWindowPos(window, nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER);
    const RECT larger = client_rect(window);
    EXPECT_EQ(program.state()["bounds"], (json{0, 0, larger.right, larger.bottom}));
}

TEST_F(WindowsHost, KeepsTheWholeWindowOnASmallScreenAtEveryDpi) {
    // The display is 1280 × 720, and its work area leaves out a panel along the top and a dock
    // along the left edge (small_work_area.sh): the window keeps out of them. At 144 and 192 DPI
    // the window's scaled height exceeds the work area.
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    ASSERT_EQ((std::array{area.left, area.top, area.right, area.bottom}),
              (std::array<LONG, 4>{80, 32, 1280, 720}));
    const LONG area_width = area.right - area.left;
    const LONG area_height = area.bottom - area.top;
    for (const UINT dpi : {96U, 144U, 192U}) {
        LogPixels resolution(dpi);
        Pellary program;
        const HWND window = program.started();
        ASSERT_TRUE(IsWindow(window)) << dpi;
        // The width scaled (it fits); the configured size where it fits, the work area's where
        // it does not; centred.
        EXPECT_EQ(client_rect(window).right, MulDiv(480, static_cast<int>(dpi), 96)) << dpi;
        const SIZE scaled = outer_size(window, 480, 520, dpi);
        EXPECT_EQ(scaled.cy > area_height, dpi > 96) << dpi;
        const RECT frame = window_rect(window);
        EXPECT_EQ(frame.right - frame.left, std::min(scaled.cx, area_width)) << dpi;
        EXPECT_EQ(frame.bottom - frame.top, std::min(scaled.cy, area_height)) << dpi;
        EXPECT_GE(frame.left, area.left) << dpi;
        EXPECT_GE(frame.top, area.top) << dpi;
        EXPECT_LE(frame.right, area.right) << dpi;
        EXPECT_LE(frame.bottom, area.bottom) << dpi;
        EXPECT_NEAR(frame.left - area.left, area.right - frame.right, 1) << dpi;
        EXPECT_NEAR(frame.top - area.top, area.bottom - frame.bottom, 1) << dpi;
        EXPECT_EQ(program.state()["bounds"],
                  (json{0, 0, client_rect(window).right, client_rect(window).bottom}))
            << dpi;
        // Its least size, too, is no larger than the work area.
        SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
        const SIZE least = outer_size(window, 400, 460, dpi);
        const RECT shrunk = window_rect(window);
        EXPECT_EQ(shrunk.right - shrunk.left, std::min(least.cx, area_width)) << dpi;
        EXPECT_EQ(shrunk.bottom - shrunk.top, std::min(least.cy, area_height)) << dpi;
    }
}

TEST_F(WindowsHost, AsksTheRuntimeForWhatThePageNeedsAndNothingMore) {
    Pellary program;
    program.started();
    const json state = program.state();
    // The runtime the start-up chose, with a profile in the program's own folder.
    EXPECT_EQ(state["environment"]["runtimeType"], 1);
    EXPECT_EQ(state["environment"]["checkRunningInstance"], true);
    auto local = local_app_data();
    ASSERT_TRUE(local);
    EXPECT_EQ(state["environment"]["userDataFolder"], local->join(u"net.pellary.desktop").text());
    EXPECT_EQ(state["settings"], (json{{"IsScriptEnabled", true},
                                       {"IsWebMessageEnabled", true},
                                       {"AreDevToolsEnabled", false},
                                       {"AreDefaultContextMenusEnabled", false},
                                       {"IsStatusBarEnabled", false},
                                       {"IsZoomControlEnabled", false},
                                       {"AreHostObjectsAllowed", false},
                                       {"IsBuiltInErrorPageEnabled", false},
                                       {"AreBrowserAcceleratorKeysEnabled", false}}));
    EXPECT_EQ(state["filters"], json::array({json::array({"http://pellary.localhost/*", 0})}));
    // One script, the bridge, acting in the top frame only; then the page.
    ASSERT_EQ(state["scripts"].size(), 1U);
    const std::string script = state["scripts"][0];
    EXPECT_NE(script.find("window !== window.top"), std::string::npos);
    EXPECT_NE(script.find("'pellaryHost'"), std::string::npos);
    EXPECT_EQ(state["navigations"], (json{page}));
}

TEST_F(WindowsHost, ServesThePageWholeAndNothingElse) {
    Pellary program;
    program.started();
    const std::filesystem::path ui = PELLARY_UI_DIR;
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html"},
        {"app.js", "text/javascript"},
        {"style.css", "text/css"},
        {"fonts/DepartureMono-Regular.woff2", "font/woff2"},
        {"fonts/DepartureMono-OFL.txt", "text/plain"},
    };
    const std::string hash = "'sha256-" + base64(psim::sha256(read_host_file(ui / "app.js"))) + "'";
    for (const auto& [file, type] : files) {
        const json answer = program.ask(
            {{"op", "request"}, {"uri", std::string("http://pellary.localhost/") + file}});
        ASSERT_EQ(answer["filtered"], true) << file;
        const json& response = answer["response"];
        ASSERT_TRUE(response.is_object()) << file;
        EXPECT_EQ(response["status"], 200) << file;
        std::string headers = std::string("Content-Type: ") + type;
        if (std::string_view(file) == "index.html") {
            headers += "\nContent-Security-Policy: default-src 'self'; script-src 'self' " + hash +
                       "; style-src 'self'; img-src 'self' data:; connect-src pellary-ipc: "
                       "http://pellary-ipc.localhost";
        }
        EXPECT_EQ(response["headers"], headers) << file;
        EXPECT_EQ(bytes_of_hex(response["content"]), read_host_file(ui / file)) << file;
    }
    for (const char* missing :
         {"http://pellary.localhost/", "http://pellary.localhost/missing.js",
          "http://pellary.localhost/fonts/", "http://pellary.localhost/..%2fapp.js"}) {
        const json answer = program.ask({{"op", "request"}, {"uri", missing}});
        EXPECT_EQ(answer["response"]["status"], 404) << missing;
        EXPECT_EQ(answer["response"]["content"], nullptr) << missing;
    }
    // Other origins are not the filter's.
    EXPECT_EQ(program.ask({{"op", "request"},
                           {"uri", "https://pellary.localhost.example/app.js"}})["filtered"],
              false);
}

TEST_F(WindowsHost, StaysOnItsOwnPageInOneWindow) {
    Pellary program;
    program.started();
    const std::pair<json, bool> navigations[] = {
        {{{"uri", "https://example.com/"}}, false},
        {{{"uri", "file:///C:/users/ann/notes.txt"}}, false}, // a dropped file
        {{{"uri", "http://pellary.localhost.example/"}}, false},
        {{{"uri", "https://example.com/"}, {"frame", true}}, false},
        {{{"uri", "about:blank"}, {"frame", true}}, false},
        {{{"uri", "http://pellary.localhost/index.html"}, {"frame", true}}, true},
        {{{"uri", "http://pellary.localhost/index.html"}}, true},
    };
    for (const auto& [navigation, allowed] : navigations) {
        json request = navigation;
        request["op"] = "navigate";
        EXPECT_EQ(program.ask(request)["allowed"], allowed) << navigation.dump();
    }
    EXPECT_EQ(program.ask({{"op", "new-window"}, {"uri", "https://example.com/"}}),
              (json{{"handled", true}, {"newWindow", false}}));
}

TEST_F(WindowsHost, AnswersOnlyThePagesOwnOrigin) {
    Pellary program;
    program.started();
    // Another document's messages are not read: no answer ever comes.
    program.call(1, "get_state", json::object(), "https://example.com/");
    program.call(2, "get_state", json::object(), "null");
    program.call(3, "get_state");
    const json answer = program.answer(3);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"]["kind"], "none");
    EXPECT_EQ(answer["value"]["vaultPath"], nullptr);
    EXPECT_TRUE(program.answer(1, 0ms).is_null());
    EXPECT_TRUE(program.answer(2, 0ms).is_null());

    // Texts that are not a call are not answered.
    for (const char* text : {"8 not json", "9", "x {\"command\":\"get_state\"}",
                             "{\"command\":\"get_state\"}", "10 {\"args\":{}}"}) {
        program.post(text);
    }
    program.call(4, "no_such_command");
    EXPECT_EQ(program.answer(4), (json{{"kind", "answer"},
                                       {"id", 4},
                                       {"ok", false},
                                       {"error", "command no_such_command not found"}}));
    for (const int id : {8, 9, 10}) {
        EXPECT_TRUE(program.answer(id, 0ms).is_null()) << id;
    }
    // A call with a password: the runtime's text of it is zeroed before it is freed.
    program.call(5, "unlock", {{"password", std::string(password)}});
    ASSERT_TRUE(program.answer(5).is_object());
    const json freed = program.state()["freedTexts"];
    ASSERT_FALSE(freed.empty());
    for (const auto& zeroed : freed) {
        EXPECT_EQ(zeroed, true);
    }
}

TEST_F(WindowsHost, AMessageWithANulInItIsNoCall) {
    Pellary program;
    program.started();
    // The text before the NUL is a whole call, but the page's message goes on after it.
    program.post("1 {\"command\":\"get_state\"}" + std::string(1, '\0') + "{\"password\":\"" +
                 std::string(password) + "\"}");
    program.call(2, "get_state");
    ASSERT_EQ(program.answer(2)["ok"], true);
    EXPECT_TRUE(program.answer(1, 1s).is_null());
    // The runtime's text of it was zeroed to its end, past the NUL, before it was freed.
    EXPECT_EQ(program.state()["freedTexts"], json::array({true, true}));
}

TEST_F(WindowsHost, AFocusGainTellsThePageTheState) {
    Pellary program;
    const HWND window = program.started();
    program.call(1, "plugin:event|listen", {{"event", "pellary://state"}, {"handler", 3}});
    ASSERT_EQ(program.answer(1)["value"], 3);
    const auto events = [&](std::size_t count, std::chrono::milliseconds limit) {
        return program.posted([](const json& m) { return m["kind"] == "event"; }, count, limit);
    };
    const std::size_t before = events(0, 0ms).size();
    PostMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_EQ(events(before + 1, 1s).size(), before);
    PostMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    const json after = events(before + 1, 20s);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back()["event"], "pellary://state");
    EXPECT_EQ(after.back()["payload"]["kind"], "none");
    // A page that stopped listening hears nothing.
    program.call(2, "plugin:event|unlisten", {{"event", "pellary://state"}, {"eventId", 3}});
    ASSERT_EQ(program.answer(2)["ok"], true);
    PostMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(events(before + 2, 1s).size(), before + 1);
}

TEST_F(WindowsHost, ACloseWithoutAVaultEnds) {
    Pellary program;
    const HWND window = program.started();
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.exit_code(), 0U);
}

TEST_F(WindowsHost, ACloseLocksTheVaultFirst) {
    const WinPath vault = unlocked_vault();
    ASSERT_FALSE(detached(vault));
    Pellary program;
    const HWND window = program.started();
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.exit_code(), 0U);
    EXPECT_TRUE(detached(vault));
}

TEST_F(WindowsHost, AFailedLockKeepsTheWindowAndShowsTheError) {
    // A close, and the session's end, which the user (or another program) then calls off.
    const std::vector<std::pair<std::string, std::function<void(HWND)>>> attempts = {
        {"close", [](HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }},
        {"session end",
         [](HWND window) {
             EXPECT_EQ(send_to_window(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
             send_to_window(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
         }},
    };
    for (const auto& [name, attempt] : attempts) {
        const WinPath vault = unlocked_vault();
        Pellary program;
        const HWND window = program.started();
        program.call(1, "plugin:event|listen", {{"event", "pellary://state"}, {"handler", 7}});
        ASSERT_EQ(program.answer(1)["value"], 7) << name;
        psim::set_fault(psim::Fault::Busy);
        attempt(window);
        // (A focus gain may emit the state too, without an error.)
        const json events = program.posted([](const json& m) {
            return m["kind"] == "event" && m["payload"]["error"].is_string();
        });
        psim::clear_fault(psim::Fault::Busy);
        ASSERT_EQ(events.size(), 1U) << name;
        EXPECT_EQ(events[0]["event"], "pellary://state") << name;
        EXPECT_EQ(events[0]["payload"]["error"],
                  "Pellary could not verify that the encrypted disk detached.\n\nA file in "
                  "Pellary is still open in another app. Close it, then lock again.")
            << name;
        EXPECT_FALSE(program.ended(500)) << name;
        EXPECT_TRUE(IsWindow(window)) << name;
        EXPECT_FALSE(detached(vault)) << name;

        // The next close tries again.
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(program.exit_code(), 0U) << name;
        EXPECT_TRUE(detached(vault)) << name;
    }
}

TEST_F(WindowsHost, TheSessionsEndLocksTheVaultBeforeTheProgramEnds) {
    const WinPath vault = unlocked_vault();
    Pellary program;
    const HWND window = program.started();
    // Held, with the lock started: the vault may be open.
    EXPECT_EQ(send_to_window(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    // The session ends whatever the answer; the window answers once the vault is locked, after
    // which the system may end the process at any moment.
    send_to_window(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(detached(vault));
    EXPECT_EQ(program.exit_code(), 0U);
}

// The program's own state, as the page's bridge answers it.
json program_state(Pellary& program) {
    static std::int64_t id = 1000;
    program.call(++id, "get_state");
    return program.answer(id)["value"];
}

// Answers the program's folder dialog with `folder`, as a person types it and presses OK.
void choose_folder(DWORD process, const WinPath& folder) {
    // (Wine titles it as it likes.)
    const HWND dialog = message_box(process);
    ASSERT_NE(dialog, nullptr) << "no folder dialog";
    HWND edit = nullptr;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM found) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(child, name, 16);
            if (std::wstring_view(name) == L"Edit" && IsWindowVisible(child)) {
                *reinterpret_cast<HWND*>(found) = child;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&edit));
    ASSERT_NE(edit, nullptr) << "no name field in the folder dialog";
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.units().c_str()));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    for (int tries = 0; tries < 400 && IsWindow(dialog); ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(IsWindow(dialog)) << "the folder dialog stayed";
}

// The program's PowerShell runs wait before they start while this lives, or until released.
class HeldRuns {
public:
    HeldRuns() { psim::set_fault(psim::Fault::Hold); }
    ~HeldRuns() { release(); }
    HeldRuns(const HeldRuns&) = delete;
    HeldRuns& operator=(const HeldRuns&) = delete;
    void release() { psim::clear_fault(psim::Fault::Hold); }
};

// Holds the program's PowerShell runs while `begin` starts an operation, then ends the session:
// the end is held, and answered only once the operation has gone on and the vault is locked.
void end_session_during(Pellary& program, HWND window, const std::function<void()>& begin) {
    HeldRuns held;
    begin();
    for (int tries = 0; tries < 400 && program_state(program)["busy"] != true; ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(program_state(program)["busy"], true) << "no operation runs";
    EXPECT_EQ(send_to_window(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    auto ended = std::async(std::launch::async, [window] {
        send_to_window(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    });
    EXPECT_EQ(ended.wait_for(1s), std::future_status::timeout)
        << "the session's end was answered while the operation ran";
    held.release();
    ended.get();
}

TEST_F(WindowsHost, TheSessionsEndDuringACreationWithoutAVaultLocksTheNewVault) {
    testing::forget_simulated_disks();
    std::filesystem::create_directories(temp_.host("vaults"));
    const WinPath vault = temp_.win("vaults/Pellary.vhdx");
    Pellary program;
    const HWND window = program.started();
    end_session_during(program, window, [&] {
        program.call(1, "create_vault",
                     {{"path", vault.text()}, {"password", std::string(password)}});
    });
    EXPECT_TRUE(detached(vault));
    EXPECT_EQ(program.exit_code(), 0U);
    // Made and remembered: the next start finds it.
    EXPECT_TRUE(std::filesystem::is_regular_file(temp_.host("vaults/Pellary.vhdx")));
    EXPECT_EQ(load_settings(settings_), vault);
}

TEST_F(WindowsHost, TheSessionsEndDuringAnUnlockLocksTheVaultAfterIt) {
    const WinPath vault = locked_vault();
    Pellary program;
    const HWND window = program.started();
    end_session_during(program, window, [&] {
        program.call(1, "unlock", {{"password", std::string(password)}});
    });
    EXPECT_TRUE(detached(vault));
    EXPECT_EQ(program.exit_code(), 0U);
}

TEST_F(WindowsHost, TheSessionsEndDuringAMoveLetsEveryFileArriveThenLocks) {
    const WinPath vault = unlocked_vault();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 400; ++i) {
        files.emplace_back("part " + std::to_string(i / 50) + "/file " + std::to_string(i) + ".txt",
                           std::string(100 + i, static_cast<char>('a' + i % 26)));
    }
    for (int i = 0; i < 2; ++i) {
        files.emplace_back("large " + std::to_string(i) + ".bin",
                           std::string(8 * 1024 * 1024 + i, static_cast<char>('0' + i)));
    }
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories(temp_.host("Archive/" + name).parent_path());
        std::ofstream(temp_.host("Archive/" + name), std::ios::binary) << content;
    }
    Pellary program;
    const HWND window = program.started();
    end_session_during(program, window, [&] {
        program.call(1, "add_items", {{"folders", true}});
        choose_folder(program.id(), temp_.win("Archive"));
    });
    EXPECT_TRUE(detached(vault));
    EXPECT_EQ(program.exit_code(), 0U);
    EXPECT_FALSE(std::filesystem::exists(temp_.host("Archive")));
    // Every file arrived whole.
    ASSERT_TRUE(testing::succeeded(production_parts().backend->unlock(vault, password)));
    for (const auto& [name, content] : files) {
        EXPECT_EQ(read_host_file(std::filesystem::path(L"D:\\Archive") / name), content) << name;
    }
    EXPECT_TRUE(testing::succeeded(production_parts().backend->lock(vault)));
}

TEST_F(WindowsHost, WithNothingToLockTheSessionEndsAtOnce) {
    for (const bool with_vault : {false, true}) {
        if (with_vault) {
            locked_vault();
        }
        Pellary program;
        const HWND window = program.started();
        // The program knows the vault locked.
        program.call(1, "refresh");
        ASSERT_EQ(program.answer(1, 60s)["ok"], true) << with_vault;
        EXPECT_EQ(send_to_window(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE)
            << with_vault;
        send_to_window(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        EXPECT_EQ(program.exit_code(), 0U) << with_vault;
    }
}

TEST_F(WindowsHost, ARendererThatFailsGetsThePageAgain) {
    for (int kind : {1, 2}) {
        Pellary program;
        program.started();
        program.ask({{"op", "process-failed"}, {"kind", kind}});
        const json state =
            program.wait_for([](const json& s) { return s["navigations"].size() == 2; });
        EXPECT_EQ(state["navigations"], (json{page, page})) << kind;
        EXPECT_EQ(state["controllers"], 1) << kind;
    }
}

TEST_F(WindowsHost, ALostBrowserProcessGetsANewWebView) {
    Pellary program;
    program.started();
    program.ask({{"op", "process-failed"}, {"kind", 0}});
    const json state = program.wait_for([](const json& s) { return s["navigations"].size() == 2; });
    EXPECT_EQ(state["controllers"], 2);
    EXPECT_EQ(state["navigations"], (json{page, page}));
    // The new web view answers the page.
    program.call(1, "get_state");
    EXPECT_EQ(program.answer(1)["ok"], true);
}

TEST_F(WindowsHost, AWebViewThatCannotBeMadeAgainLocksThenEndsTheProgram) {
    const WinPath vault = unlocked_vault();
    Pellary program;
    program.started();
    program.ask({{"op", "fail-next-controller"}});
    program.ask({{"op", "process-failed"}, {"kind", 0}});
    // The error in a message box of the program's, once the vault is locked; it ends when the
    // box is dismissed.
    const HWND box = message_box(program.id());
    ASSERT_NE(box, nullptr);
    // The system's text for E_FAIL, then its code.
    const std::string shown = box_text(box);
    EXPECT_TRUE(shown.starts_with("Pellary lost its window: the web view could not be made: "))
        << shown;
    EXPECT_TRUE(shown.ends_with(" (error 0x80004005)")) << shown;
    EXPECT_TRUE(detached(vault));
    dismiss(box);
    EXPECT_EQ(program.exit_code(), 3U);
}

TEST_F(WindowsHost, AWebViewThatCannotBeMadeAgainShowsAFailedLockAndStaysUntilALock) {
    const WinPath vault = unlocked_vault();
    Pellary program;
    const HWND window = program.started();
    psim::set_fault(psim::Fault::Busy);
    program.ask({{"op", "fail-next-controller"}});
    const auto lost = std::chrono::steady_clock::now();
    program.ask({{"op", "process-failed"}, {"kind", 0}});
    // The lock's error at once, in a box owned by the window; each later close tries again.
    for (int close = 0; close < 2; ++close) {
        if (close > 0) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        const HWND box = message_box(program.id());
        ASSERT_NE(box, nullptr) << close;
        EXPECT_EQ(GetWindow(box, GW_OWNER), window);
        EXPECT_EQ(box_text(box),
                  "Pellary could not verify that the encrypted disk detached.\n\nA file in "
                  "Pellary is still open in another app. Close it, then lock again.");
        if (close == 0) {
            const auto first_lock = std::chrono::steady_clock::now() - lost;
            // The session's end while the box is up: its lock fails too, and its refusal only
            // brings the box forward.
            EXPECT_EQ(send_to_window(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
            send_to_window(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
            EXPECT_EQ(message_boxes(program.id()), std::vector<HWND>{box});
            // Closes while the box is up only bring it forward: no lock runs for them, which
            // would now succeed, so the vault stays and no other box comes.
            psim::clear_fault(psim::Fault::Busy);
            for (int again = 0; again < 3; ++again) {
                PostMessageW(window, WM_CLOSE, 0, 0);
            }
            std::this_thread::sleep_for(
                std::max<std::chrono::steady_clock::duration>(5s, 3 * first_lock));
            EXPECT_EQ(message_boxes(program.id()), std::vector<HWND>{box});
            EXPECT_FALSE(detached(vault));
            psim::set_fault(psim::Fault::Busy);
        }
        dismiss(box);
        EXPECT_FALSE(program.ended(500)) << close;
        EXPECT_TRUE(IsWindow(window));
        EXPECT_FALSE(detached(vault));
    }
    // A close after the lock can succeed ends the program as a lost web view does.
    psim::clear_fault(psim::Fault::Busy);
    PostMessageW(window, WM_CLOSE, 0, 0);
    const HWND box = message_box(program.id());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box_text(box).starts_with("Pellary lost its window: ")) << box_text(box);
    EXPECT_TRUE(detached(vault));
    dismiss(box);
    EXPECT_EQ(program.exit_code(), 3U);
}

// With the box of a refused close up, a lock for the session's end that succeeds ends the
// program: the box goes, the session's end is answered, and the program ends as a lost web view
// does.
TEST_F(WindowsHost, ALockForTheSessionsEndEndsTheProgramWhileTheRefusalBoxIsUp) {
    const WinPath vault = unlocked_vault();
    Pellary program;
    const HWND window = program.started();
    psim::set_fault(psim::Fault::Busy);
    program.ask({{"op", "fail-next-controller"}});
    program.ask({{"op", "process-failed"}, {"kind", 0}});
    const HWND refusal = message_box(program.id());
    psim::clear_fault(psim::Fault::Busy);
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(box_text(refusal).starts_with("Pellary could not verify")) << box_text(refusal);

    EXPECT_EQ(send_to_window(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    send_to_window(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(detached(vault));
    for (int tries = 0; tries < 400 && IsWindow(refusal); ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(IsWindow(refusal));
    const HWND box = message_box(program.id());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box_text(box).starts_with("Pellary lost its window: ")) << box_text(box);
    dismiss(box);
    EXPECT_EQ(program.exit_code(), 3U);
}

} // namespace
} // namespace pellary
