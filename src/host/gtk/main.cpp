// Pellary on linux: the same program over a Windows-shaped stand-in, in a GTK window.
#include "host/gtk/automation.h"
#include "host/gtk/gtk_host.h"
#include "lib/run_app.h"
#include "platform/posix/prefix.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::fputs("Pellary on linux simulates its disks: a vault's files lie unencrypted in the "
               "prefix. Use this program for trying and testing Pellary, not for protecting "
               "files.\n",
               stderr);
    // The Windows drives and the stand-in programs, built beside this program, live in the
    // prefix, made on first start.
    const std::string tools = pellary::posix::executable_dir();
    if (auto prefix =
            pellary::posix::ensure_prefix({tools + "/pellary-psim", tools + "/pellary-explorer"});
        !prefix) {
        std::fprintf(stderr, "Pellary failed to start: its prefix %s could not be made: %s\n",
                     pellary::posix::prefix_dir().c_str(), prefix.error().text().c_str());
        return pellary::fatal_exit_code;
    }
    pellary::host::gtk::GtkFramework framework(
        pellary::host::gtk::started_by_webdriver(argc, argv));
    pellary::run_app(framework);
}
