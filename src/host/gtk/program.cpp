/*
 * Starts the linux program. A start by WebKitWebDriver is refused unless a test program supplies
 * automation. Otherwise it prints the notice that disks are simulated, makes the prefix from the
 * helper programs in this executable's directory, and hands a GtkFramework to run_app.
 */
#include "host/gtk/program.h"

#include "host/gtk/driver_start.h"
#include "lib/run_app.h"
#include "platform/posix/prefix.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellary::host::gtk {

void run_program(int argc, char** argv, TestSeams seams) {
    const bool driven = started_by_webdriver(argc, argv);
    // This check comes before the notice and the prefix, so a refused start prints one line and
    // makes nothing.
    if (driven && seams.allow_automation == nullptr) {
        std::fputs("Pellary failed to start: it was started to be driven by automation, which "
                   "only its test program pellary-driven allows\n",
                   stderr);
        std::exit(fatal_exit_code);
    }
    std::fputs("Pellary on linux simulates its disks: a vault's files lie unencrypted in the "
               "prefix. Use this program for trying and testing Pellary, not for protecting "
               "files.\n",
               stderr);
    // The Windows drives and the stand-in programs, built beside this program, live in the
    // prefix, made on first start.
    const std::string tools = posix::executable_dir();
    if (auto prefix = posix::ensure_prefix({tools + "/pellary-psim", tools + "/pellary-explorer"});
        !prefix) {
        std::fprintf(stderr, "Pellary failed to start: its prefix %s could not be made: %s\n",
                     posix::prefix_dir().c_str(), prefix.error().text().c_str());
        std::exit(fatal_exit_code);
    }
    // Automation is passed on only for a driven start, so a test program that was started normally
    // still runs without it.
    GtkFramework framework(driven ? seams.allow_automation : nullptr, std::move(seams.dialogs));
    run_app(framework);
}

} // namespace pellary::host::gtk
