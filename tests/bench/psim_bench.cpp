// What interpreting costs: one status run of the program's composed script over an unlocked
// vault (parse, the prelude's imports and functions, the storage and BitLocker commands, the
// result line) against a bare start of the same simulator with a script that only exits. Both
// start pellary-psim with the runner's command line and environment and wait for its end.
#include "powershell/script_exchange.h"
#include "powershell/scripts.h"
#include "psim/psim_run.h"
#include "storage.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace pellary {
namespace {

struct UnlockedVault {
    UnlockedVault() {
        temp.write("v.vhdx", "image");
        path = temp.win("v.vhdx");
        (void)psim::seed_vault(path, "password", {});
        request = nlohmann::json{{"path", path.text()}}.dump() + "\n";
        (void)testing::run_psim(compose_script(ScriptOp::Unlock), request + "password\n");
    }
    testing::TempFolder temp;
    WinPath path;
    std::string request;
};

void bare_start(benchmark::State& state) {
    UnlockedVault vault;
    for (auto _ : state) {
        benchmark::DoNotOptimize(testing::run_psim("exit 0\n", vault.request));
    }
}

void interpreted_status(benchmark::State& state) {
    UnlockedVault vault;
    const std::string script = compose_script(ScriptOp::Status);
    for (auto _ : state) {
        const auto run = testing::run_psim(script, vault.request);
        if (!run.output.starts_with("PELLARY_RESULT {\"attached\":true")) {
            state.SkipWithError(run.output.c_str());
            break;
        }
    }
}

BENCHMARK(bare_start)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(interpreted_status)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace pellary

BENCHMARK_MAIN();
