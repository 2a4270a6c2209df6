// Runs the simulator as the runner does (its command line and environment), but on any script
// text and any standard input, and collects what it printed and its exit code; and starts the
// simulator afresh.
#pragma once

#include "platform/process.h"
#include "platform/system_folders.h"
#include "platform/text.h"
#include "platform/win_constants.h"
#include "powershell/script_runner.h"
#include "storage.h"
#include "support/test_helpers.h"

#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <string_view>

namespace pellary::testing {

// A simulator that knows of no disk, no fault and no account yet. On linux each test's prefix
// is fresh already; the Wine prefix, and with it the simulator's state, is shared by the tests.
inline void forget_simulated_disks() {
    std::error_code ignored;
    std::filesystem::remove_all(psim::psim_folder(), ignored);
}

struct PsimRun {
    std::string output;
    std::string errors;
    std::uint32_t exit_code = 0;
};

inline PsimRun run_psim(std::string_view script, std::string_view input) {
    const WinPath& windows = windows_dir();
    const std::u16string command_line =
        u"\"" + powershell_program(windows).units() +
        u"\" -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
        to_utf16(encode_script(script));
    auto in = create_pipe(0);
    auto out = create_pipe(0);
    auto err = create_pipe(0);
    PsimRun run;
    if (!in || !out || !err) {
        run.errors = "pipes";
        return run;
    }
    auto child = create_process(
        {.application = powershell_program(windows),
         .command_line = command_line,
         .environment = environment_block(powershell_environment(windows, environment_variable)),
         .creation_flags = win::create_no_window | win::create_unicode_environment,
         .std_handles = StdHandles{in->read, out->write, err->write}});
    in->read.reset();
    out->write.reset();
    err->write.reset();
    if (!child) {
        run.errors = "start";
        return run;
    }
    (void)write_all(in->write, std::as_bytes(std::span(input)));
    in->write.reset();
    auto errors = std::async(std::launch::async,
                             [&] { return read_to_end(err->read).value_or(std::string()); });
    run.output = read_to_end(out->read).value_or(std::string());
    run.errors = errors.get();
    (void)child->wait(win::infinite);
    run.exit_code = child->exit_code().value_or(~0u);
    return run;
}

} // namespace pellary::testing
