// The window host's speed, under a virtual display (run through xvfb-run):
// - start to first paint of the page, against a bare WebKitGTK window showing the same page,
//   font included, from the page folder in the same run (goal: at most 1.5 times the bare
//   window's time);
// - get_state through the real bridge while an unlock runs on the blocking pool (goal: under
//   1 ms at the 99th percentile). The page awaits one get_state after the other, so the time
//   between two arrivals at the host is one whole round trip: page to host, answer, host to
//   page, and the page's next call. (The page's own clock is too coarse for this.)
#include "host/gtk/gtk_host.h"
#include "host/gtk_probes.h"
#include "lib/app.h"
#include "lib/app_configuration.h"
#include "lib/commands.h"
#include "lib/fakes.h"
#include "lib/page_assets.h"
#include "lib/window_reactions.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <nlohmann/json.hpp>

namespace pellary {
namespace {

using Clock = std::chrono::steady_clock;

struct Host {
    host::gtk::GtkFramework framework;
    std::shared_ptr<host::Application> application;
};

Host build_host(const std::shared_ptr<VaultController>& controller,
                std::function<void(const host::Call&)> on_call = nullptr) {
    Host host;
    host::Builder builder;
    builder.setup = [controller](host::Application& application) {
        application.manage(std::make_shared<App>(controller));
    };
    builder.window_event = handle_window_event;
    builder.command = [on_call](host::Application& application,
                                const std::shared_ptr<host::Call>& call) {
        if (on_call) {
            on_call(*call);
        }
        return dispatch_command(application, call);
    };
    auto built = host.framework.build(std::move(builder), build_app_configuration(page_assets()));
    if (!built) {
        throw std::runtime_error(built.error());
    }
    host.application = *built;
    return host;
}

std::shared_ptr<VaultController> controller_with(std::shared_ptr<testing::FakeBackend> backend,
                                                 std::optional<WinPath> vault) {
    VaultModel model;
    model.vault_path = std::move(vault);
    model.status = status::Locked{};
    return std::make_shared<VaultController>(std::nullopt, std::move(backend),
                                             std::make_shared<testing::FakeOpener>(),
                                             std::move(model));
}

// Both windows draw the page in its font at the measured paint, and each is closed once it has
// painted, so that no idle web process of an earlier start runs beside the next.
void skip_unless_fonts_drawn(benchmark::State& state, bool fonts_drawn) {
    if (!fonts_drawn) {
        state.SkipWithError("a page was painted before its font had loaded");
    }
}

void BM_HostStartToFirstPaint(benchmark::State& state) {
    auto controller = controller_with(std::make_shared<testing::FakeBackend>(), std::nullopt);
    bool fonts_drawn = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        Host host = build_host(controller);
        Clock::time_point painted_at;
        host::gtk::when_page_painted(*host.application, "main", [&](bool fonts_loaded) {
            painted_at = Clock::now();
            fonts_drawn = fonts_drawn && fonts_loaded;
            host::gtk::destroy_window(*host.application, "main");
        });
        (void)host.framework.run(*host.application);
        state.SetIterationTime(std::chrono::duration<double>(painted_at - start).count());
    }
    skip_unless_fonts_drawn(state, fonts_drawn);
}
BENCHMARK(BM_HostStartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareWebViewStartToFirstPaint(benchmark::State& state) {
    if (!host::gtk::init_toolkit()) {
        state.SkipWithError("no display");
        return;
    }
    bool fonts_drawn = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_ptr<host::gtk::BareWebWindow> window;
        Clock::time_point painted_at;
        host::gtk::run_main_loop([&](std::function<void()> quit) {
            window = std::make_unique<host::gtk::BareWebWindow>(
                PELLARY_UI_DIR, host::Size{480, 520}, [&, quit](bool fonts_loaded) {
                    painted_at = Clock::now();
                    fonts_drawn = fonts_drawn && fonts_loaded;
                    quit();
                });
        });
        state.SetIterationTime(std::chrono::duration<double>(painted_at - start).count());
        window.reset();
    }
    skip_unless_fonts_drawn(state, fonts_drawn);
}
BENCHMARK(BM_BareWebViewStartToFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_GetStateDuringUnlock(benchmark::State& state) {
    auto backend = std::make_shared<testing::FakeBackend>();
    auto controller = controller_with(backend, WinPath(u"C:\\Vaults\\Safe.vhdx"));
    std::vector<Clock::time_point> arrivals;
    Host host = build_host(controller, [&](const host::Call& call) {
        if (call.command() == "get_state") {
            arrivals.push_back(Clock::now());
        } else if (call.command() == "dismiss_error") {
            arrivals.clear(); // the page marks the start of the measured calls
        }
    });
    // The unlock fails and refreshes; its refresh waits, so the operation stays busy.
    backend->hold_status();
    bool busy_throughout = false;
    host::gtk::when_page_painted(*host.application, "main", [&](bool) {
        const std::string body = R"js(
            window.pellaryHost.invoke('unlock', { password: 'correct horse battery' });
            while (!(await window.pellaryHost.invoke('get_state', {})).busy);
            await window.pellaryHost.invoke('dismiss_error', {});
            let busy = true;
            for (let i = 0; i <= )js" +
                                 std::to_string(state.max_iterations) + R"js(; ++i) {
              busy = (await window.pellaryHost.invoke('get_state', {})).busy && busy;
            }
            return busy;)js";
        host::gtk::call_in_page(*host.application, "main", body,
                                [&](host::gtk::ScriptResult result) {
                                    busy_throughout = result && *result == "true";
                                    backend->release();
                                    host::gtk::destroy_window(*host.application, "main");
                                });
    });
    (void)host.framework.run(*host.application);
    if (!busy_throughout || arrivals.size() < 2) {
        state.SkipWithError("the unlock was not running throughout");
        return;
    }
    std::vector<double> round_trips;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        round_trips.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(round_trips[i++ % round_trips.size()]);
    }
    std::ranges::sort(round_trips);
    state.counters["p50_ms"] = round_trips[round_trips.size() / 2] * 1000;
    state.counters["p99_ms"] = round_trips[round_trips.size() * 99 / 100] * 1000;
}
BENCHMARK(BM_GetStateDuringUnlock)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

} // namespace
} // namespace pellary

BENCHMARK_MAIN();
