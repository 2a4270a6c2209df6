// The runner's overhead over a bare start of the same simulator: both start pellary-psim with
// the status script's command line and environment, feed it the request, drain its output and
// wait for its end; the runner adds its checks, the composition and encoding, its reader
// threads, and the 20-millisecond polling of the child.
#include "bitlocker/disk_status.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "powershell/script_exchange.h"
#include "powershell/script_runner.h"
#include "storage.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

namespace pellary {
namespace {

using namespace std::chrono_literals;

struct Vault {
    Vault() {
        temp.write("v.vhdx", "image");
        path = temp.win("v.vhdx");
        (void)psim::seed_vault(path, "password", {});
    }
    testing::TempFolder temp;
    WinPath path;
};

void bare_start(benchmark::State& state) {
    Vault vault;
    const WinPath& windows = windows_dir();
    const std::u16string command_line = powershell_command_line(windows, ScriptOp::Status);
    const std::u16string environment =
        environment_block(powershell_environment(windows, environment_variable));
    const std::string request = request_json(path_request(vault.path)) + "\n";
    for (auto _ : state) {
        auto input = create_pipe(4096);
        auto output = create_pipe(0);
        auto child = create_process(
            {.application = powershell_program(windows),
             .command_line = command_line,
             .environment = environment,
             .creation_flags = win::create_no_window | win::create_unicode_environment,
             .std_handles = StdHandles{input->read, output->write, output->write}});
        input->read.reset();
        output->write.reset();
        (void)write_all(input->write, std::as_bytes(std::span(request)));
        input->write.reset();
        benchmark::DoNotOptimize(read_to_end(output->read).value_or(std::string()));
        (void)child->wait(win::infinite);
    }
}

void runner_run(benchmark::State& state) {
    Vault vault;
    const PowerShellRunner runner;
    for (auto _ : state) {
        auto status = query_status(runner, vault.path, 30s);
        if (!status) {
            state.SkipWithError(status.error().message().c_str());
            break;
        }
    }
}

BENCHMARK(bare_start)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(runner_run)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace pellary

BENCHMARK_MAIN();
