// The linux window host with the real page, configuration, commands and window reactions, and
// a fake backend: each test builds the application, drives its page through the host bridge on
// the event-loop thread, and reads what the page and the process would show.
#include "host/gtk/chooser_settings.h"
#include "host/gtk/driver_start.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk_probes.h"
#include "lib/app.h"
#include "lib/app_configuration.h"
#include "lib/commands.h"
#include "lib/fakes.h"
#include "lib/page_assets.h"
#include "lib/vault_dialogs.h"
#include "lib/window_reactions.h"
#include "model/snapshot.h"
#include "support/test_support.h"

#include <algorithm>
#include <brotli/encode.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <thread>

namespace pellary {
namespace {

using host::gtk::ScriptResult;
using testing::FakeBackend;

// What the user saw of a file chooser, and what the facility answered.
struct DialogRun {
    std::optional<host::gtk::ChooserView> seen;
    std::vector<WinPath> chosen{WinPath(u"<no answer>")};
};

// A page file for a test's own configuration, compressed as the build stores the program's.
host::Asset test_asset(std::string key, std::string_view content) {
    // Kept for the process: an application, once built, lives until the process ends.
    static std::deque<std::vector<std::uint8_t>> stored;
    std::vector<std::uint8_t>& compressed =
        stored.emplace_back(BrotliEncoderMaxCompressedSize(content.size()));
    std::size_t size = compressed.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
        reinterpret_cast<const std::uint8_t*>(content.data()), &size, compressed.data()));
    compressed.resize(size);
    return {std::move(key), compressed, content.size()};
}

class GtkHost : public ::testing::Test {
protected:
    // `adjust` changes the program's configuration for a test.
    void build(std::optional<WinPath> vault = std::nullopt, VaultStatus status = status::Locked{},
               const std::function<void(host::AppConfiguration&)>& adjust = nullptr) {
        VaultModel model;
        model.vault_path = std::move(vault);
        model.status = std::move(status);
        controller_ = std::make_shared<VaultController>(
            std::nullopt, backend_, std::make_shared<testing::FakeOpener>(), std::move(model));
        host::Builder builder;
        builder.setup = [controller = controller_](host::Application& application) {
            application.manage(std::make_shared<App>(controller));
        };
        builder.window_event = handle_window_event;
        builder.command = command_;
        host::AppConfiguration configuration = build_app_configuration(page_assets());
        if (adjust) {
            adjust(configuration);
        }
        auto built = framework_.build(std::move(builder), std::move(configuration));
        ASSERT_TRUE(built.has_value()) << built.error();
        application_ = *built;
    }

    // Runs the event loop until the page has loaded and `steps` asked to stop, or `limit` has
    // passed; answers the exit code.
    int run(std::function<void(std::function<void()> stop)> steps,
            std::chrono::seconds limit = std::chrono::seconds(60)) {
        host::gtk::when_page_loaded(*application_, "main", [this, steps = std::move(steps)] {
            steps([this] { application_->exit(-1); });
        });
        // A hung page fails the test instead of hanging it.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // Weak: the application must end on the main thread, not on this one.
        std::thread([weak = std::weak_ptr(application_), finished, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end && !finished->load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (auto app = weak.lock(); app && !finished->load()) {
                app->exit(-2);
            }
        }).detach();
        const int code = framework_.run(*application_);
        finished->store(true);
        return code;
    }

    // Runs `then` on the event-loop thread after `delay`.
    void later(std::chrono::milliseconds delay, std::function<void()> then) {
        std::thread([weak = std::weak_ptr(application_), delay, then = std::move(then)] {
            std::this_thread::sleep_for(delay);
            if (auto app = weak.lock()) {
                app->post(then);
            }
        }).detach();
    }

    // Awaits `body` (an async function body) in the page.
    void in_page(const std::string& body, std::function<void(ScriptResult)> then) {
        host::gtk::call_in_page(*application_, "main", body, std::move(then));
    }

    DialogRun run_dialog(const host::DialogRequest& request,
                         const std::optional<std::string>& host_path);

    std::function<bool(host::Application&, const std::shared_ptr<host::Call>&)> command_ =
        dispatch_command;
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    std::shared_ptr<VaultController> controller_;
    host::gtk::GtkFramework framework_;
    std::shared_ptr<host::Application> application_;
};

TEST_F(GtkHost, ShowsThePageAt480By520AndAnswersGetStateThroughTheBridge) {
    build();
    std::optional<host::Size> size;
    ScriptResult state = std::unexpected(std::string("not run"));
    ScriptResult rendered = std::unexpected(std::string("not run"));
    EXPECT_EQ(run([&](auto stop) {
                  size = host::gtk::window_size(*application_, "main");
                  in_page(
                      "return JSON.stringify(await window.pellaryHost.invoke('get_state', {}));",
                      [&, stop](ScriptResult result) {
                          state = result;
                          in_page("return document.getElementById('status-text').textContent;",
                                  [&, stop](ScriptResult text) {
                                      rendered = text;
                                      stop();
                                  });
                      });
              }),
              -1);
    EXPECT_EQ(size, (host::Size{480, 520}));
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(nlohmann::json::parse(*state), to_json(controller_->build_snapshot()));
    ASSERT_TRUE(rendered.has_value()) << rendered.error();
    EXPECT_EQ(*rendered, nlohmann::json(controller_->build_snapshot().status_text).dump());
}

TEST_F(GtkHost, RefusesWhatThePageMayNotCall) {
    build();
    ScriptResult outcome = std::unexpected(std::string("not run"));
    run([&](auto stop) {
        in_page(R"js(
            const rejection = async (command, args) => {
              try { await window.pellaryHost.invoke(command, args); return 'answered'; }
              catch (error) { return error; }
            };
            return [
              await rejection('get_statez', {}),
              await rejection('plugin:window|close', {}),
              await rejection('unlock', { password: 5 }),
              await rejection('plugin:event|listen', { event: 'x', handler: 'one' }),
              await rejection('plugin:event|listen', 5),
            ];)js",
                [&, stop](ScriptResult result) {
                    outcome = result;
                    stop();
                });
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto texts = nlohmann::json::parse(*outcome);
    EXPECT_EQ(texts[0], "command get_statez not found");
    EXPECT_EQ(texts[1], "plugin:window|close not allowed by the page's capability");
    EXPECT_EQ(texts[2], "invalid args `password` for command `unlock`: invalid type: integer "
                        "`5`, expected a string");
    EXPECT_EQ(texts[3], "invalid args `handler` for command `plugin:event|listen`");
    EXPECT_EQ(texts[4], "invalid args `event` for command `plugin:event|listen`");
}

// Every frame sees the host's message channel: a frame of the page's own origin and a sandboxed
// one with a null origin post a call straight to it, as a frame's script can, and are refused.
TEST_F(GtkHost, AnswersOnlyTheTopFrame) {
    build(std::nullopt, status::Locked{}, [](host::AppConfiguration& configuration) {
        auto& assets = configuration.assets;
        assets.files.push_back(
            test_asset("/frame.html", R"(<!doctype html><script src="/frame.js"></script>)"));
        assets.files.push_back(test_asset("/frame.js", R"js(
            window.webkit.messageHandlers.pellary
              .postMessage(JSON.stringify({ command: 'get_state', args: {} }))
              .then(() => parent.postMessage('answered', '*'),
                    (reply) => parent.postMessage(reply.message, '*'));)js"));
        // 'self' is no source of a sandboxed frame's own: its script is allowed by scheme.
        assets.html_script_hashes["/frame.html"] = {"pellary:"};
    });
    ScriptResult outcome = std::unexpected(std::string("not run"));
    run([&](auto stop) {
        in_page(R"js(
            const answer = (sandbox) => new Promise((resolve) => {
              const frame = document.createElement('iframe');
              if (sandbox !== null) frame.setAttribute('sandbox', sandbox);
              window.addEventListener('message', (event) => {
                if (event.source === frame.contentWindow) resolve(event.data);
              });
              frame.src = '/frame.html';
              document.body.appendChild(frame);
            });
            return [await answer(null), await answer('allow-scripts')];)js",
                [&, stop](ScriptResult result) {
                    outcome = result;
                    stop();
                });
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const std::string refused = R"({"ok":false,"error":"this page may not call Pellary"})";
    EXPECT_EQ(nlohmann::json::parse(*outcome), nlohmann::json::array({refused, refused}));
}

// The engine keeps one JavaScript context for the page's messages, drops it after some seconds
// without any and makes a new one for the next; a context that outlives the engine's use of it
// and is destroyed beside the next one can crash the engine. Each round's calls are answered
// 12 s later, as a long operation answers: the page is sent the state first (the engine makes
// its next context for it), then the answers. Other calls go between the rounds. No answer holds
// its message's context while it waits, every answer reaches the page, and the window lives on.
TEST_F(GtkHost, AnswersGivenLongAfterTheirCallsReachThePage) {
    host::gtk::MessageContexts contexts;
    std::vector<std::size_t> held; // message contexts alive as each answer goes
    command_ = [&](host::Application& application, const std::shared_ptr<host::Call>& call) {
        if (call->command() != "answer_later") {
            return dispatch_command(application, call);
        }
        application.runtime().spawn_blocking<std::string>(
            [token = call->arguments().dump()] {
                std::this_thread::sleep_for(std::chrono::seconds(12));
                return token;
            },
            [&, call](std::expected<std::string, std::string> token) {
                emit_state(application, *controller_);
                application.post([&] { held.push_back(contexts.held()); });
                call->answer(token.value_or("null"));
            });
        return true;
    };
    build();
    constexpr int rounds = 4;
    constexpr int calls_per_round = 5;
    ScriptResult answers = std::unexpected(std::string("not run"));
    const int code = run(
        [&](auto stop) {
            in_page("const rounds = " + std::to_string(rounds) +
                        ", calls = " + std::to_string(calls_per_round) + ";" + R"js(
            const answers = [];
            for (let round = 0; round < rounds; round++) {
              const late = [];
              for (let i = 0; i < calls; i++) {
                late.push(window.pellaryHost.invoke('answer_later', [round, i]));
              }
              await window.pellaryHost.invoke('get_state', {});
              answers.push(...await Promise.all(late));
            }
            return answers;)js",
                    [&, stop](ScriptResult result) {
                        answers = result;
                        stop();
                    });
        },
        std::chrono::seconds(rounds * 12 + 120));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(held, std::vector<std::size_t>(rounds * calls_per_round, 0));
    ASSERT_TRUE(answers.has_value()) << answers.error();
    nlohmann::json expected = nlohmann::json::array();
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < calls_per_round; ++i) {
            expected.push_back({round, i});
        }
    }
    EXPECT_EQ(nlohmann::json::parse(*answers), expected);
}

TEST_F(GtkHost, EventsReachTheirListenersAsValuesUntilTheyUnlisten) {
    build();
    // Text that would break out of a script it were spliced into.
    const nlohmann::json payload = {{"text", "'); window.spliced = true; ('\\\"</script>"}};
    ScriptResult received = std::unexpected(std::string("not run"));
    run([&](auto stop) {
        in_page(R"js(
            window.received = [];
            window.unlisten = await window.pellaryHost.listen('test://event',
              (event) => window.received.push(event.payload));
            return 0;)js",
                [&, stop](ScriptResult) {
                    application_->emit("test://event", payload.dump());
                    application_->emit("test://other", payload.dump());
                    // Delivered before the page stops listening, then once more after.
                    later(std::chrono::milliseconds(300), [&, stop] {
                        in_page("await window.unlisten(); return 0;", [&, stop](ScriptResult) {
                            application_->emit("test://event", payload.dump());
                            later(std::chrono::milliseconds(300), [&, stop] {
                                in_page("return [window.received, window.spliced === undefined];",
                                        [&, stop](ScriptResult result) {
                                            received = result;
                                            stop();
                                        });
                            });
                        });
                    });
                });
    });
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_EQ(nlohmann::json::parse(*received),
              nlohmann::json::array({nlohmann::json::array({payload}), true}));
}

TEST_F(GtkHost, ServesOnlyThePageFilesUnderThePolicy) {
    build();
    ScriptResult outcome = std::unexpected(std::string("not run"));
    run([&](auto stop) {
        in_page(R"js(
            const sheet = (href) => new Promise((resolve) => {
              const link = document.createElement('link');
              link.rel = 'stylesheet';
              link.href = href;
              link.onload = () => resolve('loaded');
              link.onerror = () => resolve('not found');
              document.head.appendChild(link);
            });
            const violation = new Promise((resolve) => {
              document.addEventListener('securitypolicyviolation',
                (event) => resolve(event.originalPolicy), { once: true });
            });
            let evaluated;
            try { eval('1'); evaluated = 'ran'; } catch (error) { evaluated = 'refused'; }
            return [await sheet('/style.css'), await sheet('/settings.json'),
                    await sheet('/'), evaluated, await violation];
            )js",
                [&, stop](ScriptResult result) {
                    outcome = result;
                    stop();
                });
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto configuration = build_app_configuration(page_assets());
    EXPECT_EQ(nlohmann::json::parse(*outcome),
              nlohmann::json::array({"loaded", "not found", "not found", "refused",
                                     host::page_policy(configuration, "/index.html")}));
}

TEST_F(GtkHost, RefusesNavigationAwayFromThePageDroppedFilesIncluded) {
    build();
    std::vector<std::string> uris;
    // A dropped file reaches the view as a navigation to its file: URI.
    const char* targets[] = {"file:///etc/hostname", "https://example.com/",
                             "pellary://elsewhere/index.html"};
    std::function<void()> stop_loop;
    std::function<void(std::size_t)> step = [&](std::size_t i) {
        if (i == std::size(targets)) {
            stop_loop();
            return;
        }
        in_page(std::string("window.location.href = '") + targets[i] + "'; return 0;",
                [&, i](ScriptResult) {
                    later(std::chrono::milliseconds(300), [&, i] {
                        uris.push_back(host::gtk::page_uri(*application_, "main"));
                        step(i + 1);
                    });
                });
    };
    run([&](auto stop) {
        stop_loop = stop;
        step(0);
    });
    EXPECT_EQ(uris, std::vector<std::string>(3, "pellary://localhost/index.html"));
}

// A reload would start a new page in the middle of an operation.
TEST_F(GtkHost, ThePagesContextMenuOffersNoNavigation) {
    build();
    std::optional<std::vector<std::string>> entries;
    run([&](auto stop) {
        // A plain spot of the page, where the engine's menu offers only navigation.
        host::gtk::context_menu_at(*application_, "main", 240, 40, [&, stop](auto offered) {
            entries = std::move(offered);
            stop();
        });
    });
    ASSERT_TRUE(entries.has_value()) << "the page never saw the right-click";
    EXPECT_EQ(*entries, std::vector<std::string>{});
}

TEST_F(GtkHost, ACloseRequestWithoutAVaultExitsWithCodeZero) {
    build();
    EXPECT_EQ(run([&](auto) { host::gtk::request_close(*application_, "main"); }), 0);
    EXPECT_TRUE(backend_->calls().empty());
}

// The ways the program is asked to end: its close button, and the signals that end a session
// (SIGTERM), its terminal (SIGHUP) or a run in a terminal (SIGINT, Ctrl+C), which are the
// session's end: held for a lock while the vault may be open.
const std::vector<std::pair<std::string, std::function<void(host::Application&)>>> closes = {
    {"close button", [](host::Application& app) { host::gtk::request_close(app, "main"); }},
    {"SIGTERM", [](host::Application&) { std::raise(SIGTERM); }},
    {"SIGHUP", [](host::Application&) { std::raise(SIGHUP); }},
    {"SIGINT", [](host::Application&) { std::raise(SIGINT); }},
};

const WinPath safe(u"C:\\Vaults\\Safe.vhdx");
// The vault unlocked, as every refresh of its status finds it too.
const AttachedDisk unlocked_disk{safe, "E:\\", 2, true, false};

TEST_F(GtkHost, TheSignalsThatEndASessionLockTheVaultBeforeTheProgramEnds) {
    for (const auto& [name, close] : closes) {
        backend_ = std::make_shared<FakeBackend>();
        backend_->status_result = DiskStatus(unlocked_disk);
        build(safe, status::Unlocked{unlocked_disk});
        EXPECT_EQ(run([&](auto) { close(*application_); }), 0) << name;
        std::vector<std::string> operations;
        for (const auto& call : backend_->calls()) {
            operations.push_back(call.operation);
        }
        EXPECT_EQ(std::ranges::count(operations, "lock"), 1) << name;
    }
}

TEST_F(GtkHost, AVaultThatCannotBeLockedKeepsTheWindowOpenWithTheError) {
    for (const auto& [name, close] : closes) {
        backend_ = std::make_shared<FakeBackend>();
        backend_->status_result = DiskStatus(unlocked_disk);
        build(safe, status::Unlocked{unlocked_disk});
        backend_->lock_result = std::unexpected(VaultError::failed("A file in the vault is open."));
        ScriptResult shown = std::unexpected(std::string("not run"));
        const int code = run([&](auto stop) {
            in_page(
                R"js(
            await new Promise((resolve) => {
              window.pellaryHost.listen('pellary://state', () => setTimeout(resolve, 100));
            });
            return true;)js",
                [&, stop](ScriptResult) {
                    in_page(
                        "const d = document.getElementById('error-dialog');"
                        "return [d.open, document.getElementById('error-message').textContent];",
                        [&, stop](ScriptResult result) {
                            shown = result;
                            stop();
                        });
                });
            // The listener is registered before the close is asked for.
            in_page("return 0;", [this, &close](ScriptResult) { close(*application_); });
        });
        EXPECT_EQ(code, -1) << name; // still running until the test stopped it
        ASSERT_TRUE(shown.has_value()) << name << ": " << shown.error();
        EXPECT_EQ(nlohmann::json::parse(*shown),
                  nlohmann::json::array({true, "Pellary could not verify that the encrypted disk "
                                               "detached.\n\nA file in the vault is open."}))
            << name;
    }
}

// Shows `request` from a blocking-pool thread, as a command does, and answers the chooser on
// the event loop once it is up: with `host_path`, or cancels it.
DialogRun GtkHost::run_dialog(const host::DialogRequest& request,
                              const std::optional<std::string>& host_path) {
    DialogRun outcome;
    std::function<void()> answer = [&] {
        if (auto view = host::gtk::open_file_chooser()) {
            outcome.seen = view;
            host::gtk::answer_file_chooser(host_path);
        } else {
            later(std::chrono::milliseconds(50), answer);
        }
    };
    run([&](auto stop) {
        auto window = application_->window("main");
        application_->runtime().spawn_blocking<std::vector<WinPath>>(
            [this, window, request] { return application_->dialogs()->show(*window, request); },
            [&, stop, app = application_](std::expected<std::vector<WinPath>, std::string> r) {
                app->post([&, stop, r] {
                    outcome.chosen = r.value_or(std::vector<WinPath>{WinPath(u"<failed>")});
                    stop();
                });
            });
        answer();
    });
    return outcome;
}

TEST_F(GtkHost, TheSaveDialogAnswersTheChosenPathThroughThePrefix) {
    build();
    testing::TempFolder folder;
    const DialogRun outcome =
        run_dialog(new_vault_request(), (folder.host() / "New.vhdx").string());
    ASSERT_TRUE(outcome.seen);
    EXPECT_EQ(outcome.seen->title, "Create Pellary");
    EXPECT_EQ(outcome.seen->current_name, "Pellary.vhdx");
    EXPECT_EQ(outcome.seen->filters, std::vector<std::string>{"Pellary vault"});
    EXPECT_EQ(outcome.seen->parent_title, "Pellary");
    EXPECT_EQ(outcome.chosen, std::vector<WinPath>{folder.win("New.vhdx")});
}

TEST_F(GtkHost, ACancelledDialogChoosesNothing) {
    build();
    const DialogRun outcome = run_dialog(existing_vault_request(), std::nullopt);
    ASSERT_TRUE(outcome.seen);
    EXPECT_EQ(outcome.seen->title, "Choose Pellary");
    EXPECT_TRUE(outcome.chosen.empty());
}

// A start by WebKitWebDriver is known by its argument and its inspector server together.
TEST(Automation, OnlyAStartByTheDriverIsDriven) {
    struct Case {
        std::vector<std::string> arguments;
        const char* server;
        bool driven;
    };
    const std::vector<Case> cases = {
        {{"pellary"}, nullptr, false},
        {{"pellary", "--automation"}, nullptr, false},
        {{"pellary", "--automation"}, "", false},
        {{"pellary"}, "127.0.0.1:4000", false},
        {{"pellary", "--automationx"}, "127.0.0.1:4000", false},
        {{"pellary", "--automation"}, "127.0.0.1:4000", true},
    };
    for (const Case& c : cases) {
        if (c.server != nullptr) {
            ::setenv("WEBKIT_INSPECTOR_SERVER", c.server, 1);
        } else {
            ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        }
        std::vector<char*> argv;
        for (const auto& argument : c.arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        EXPECT_EQ(
            pellary::host::gtk::started_by_webdriver(static_cast<int>(argv.size()), argv.data()),
            c.driven)
            << c.arguments.back() << " with " << (c.server ? c.server : "no server");
    }
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
}

TEST(ChooserSettings, RequestsBecomeGtkChooserSettings) {
    using host::gtk::ChooserAction;
    using host::gtk::ChooserSettings;
    const host::FileType vault{"Pellary vault", {"vhdx"}};
    const std::pair<host::DialogRequest, ChooserSettings> rows[] = {
        {{host::DialogKind::SaveFile, "Create Pellary", "Pellary.vhdx", {vault}, std::nullopt},
         {ChooserAction::Save,
          "Create Pellary",
          "Pellary.vhdx",
          false,
          true,
          {{"Pellary vault", {"*.[vV][hH][dD][xX]"}}}}},
        {{host::DialogKind::OpenFile, "Choose Pellary", std::nullopt, {vault}, std::nullopt},
         {ChooserAction::Open,
          "Choose Pellary",
          "",
          false,
          false,
          {{"Pellary vault", {"*.[vV][hH][dD][xX]"}}}}},
        {{host::DialogKind::OpenMany, "Add Files", std::nullopt, {}, host::fos_allowmultiselect},
         {ChooserAction::Open, "Add Files", "", true, false, {{"All Files", {"*"}}}}},
        {{host::DialogKind::OpenMany,
          "Add Folder",
          std::nullopt,
          {},
          host::fos_allowmultiselect | host::fos_pickfolders},
         {ChooserAction::SelectFolder, "Add Folder", "", true, false, {}}},
    };
    for (const auto& [request, settings] : rows) {
        EXPECT_EQ(host::gtk::chooser_settings(request), settings) << request.title;
    }
    EXPECT_EQ(host::gtk::any_case_pattern("a1-b"), "*.[aA]1-[bB]");
}

} // namespace
} // namespace pellary
