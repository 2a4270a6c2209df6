/*
 * Drives start-up in a fixed order. It hardens the process and picks the web-view runtime, then
 * builds the configuration and the application with its hooks, then runs the event loop. Every
 * failure before the loop prints a message and ends the process through end_process, so no
 * destructors or stack unwinding run.
 */
#include "lib/run_app.h"

#include "lib/app_configuration.h"
#include "lib/commands.h"
#include "lib/display_loss.h"
#include "lib/page_assets.h"
#include "lib/process_hardening.h"
#include "lib/setup.h"
#include "lib/webview_runtime.h"
#include "lib/window_reactions.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace pellary {
namespace {

// Ends the process at once: blocking jobs may still wait on a disk operation, and nothing they
// hold needs a destructor to run.
[[noreturn]] void end_process(int code) {
    // std::_Exit does not flush the C streams, so pending output, a fatal message included, is
    // flushed here first.
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(fatal_exit_code);
}

void check(const std::expected<void, std::string>& step) {
    if (!step) {
        fatal(step.error());
    }
}

host::AppConfiguration build_configuration_on_large_stack() {
    std::optional<host::AppConfiguration> configuration;
    auto started = run_on_thread_with_stack(configuration_stack_bytes, "pellary-config", [&] {
        // Any exception leaves configuration empty, and the check after the call turns that into a
        // fatal error.
        try {
            configuration = build_app_configuration(page_assets());
        } catch (...) {
            // No record: the main thread reports it below.
        }
    });
    if (!started) {
        fatal("unable to create thread with 8MiB stack: " + started.error().text());
    }
    if (!configuration) {
        fatal("Pellary's generated configuration failed during its creation");
    }
    return std::move(*configuration);
}

} // namespace

void run_app(host::Framework& framework) {
    // Hardening comes first, before any library is loaded or variable read. Each checked step ends
    // the process with fatal_exit_code on failure.
    harden_dll_search();
    check(scrub_environment(framework.engine_variables()));
    check(pin_windows_dir_variables());
    // This runs after the scrub, which removes every WEBVIEW2_ variable, so the runtime folder set
    // here is the only such variable left.
    check(select_webview_runtime());

    host::Builder builder;
    builder.setup = [](host::Application& application) { setup_state(application); };
    builder.window_event = handle_window_event;
    builder.command = dispatch_command;
    builder.display_lost = lock_on_display_loss;

    host::AppConfiguration configuration = build_configuration_on_large_stack();
    auto application = framework.build(std::move(builder), std::move(configuration));
    if (!application) {
        fatal("Pellary failed to start: " + application.error());
    }
    // The event loop's return value becomes the process exit code.
    end_process(framework.run(**application));
}

} // namespace pellary
