// Pellary on linux: the same program over a Windows-shaped stand-in, in a GTK window.
#include "host/gtk/gtk_host.h"
#include "lib/run_app.h"

#include <cstdio>

int main() {
    std::fputs("Pellary on linux simulates its disks: a vault's files lie unencrypted in the "
               "prefix. Use this program for trying and testing Pellary, not for protecting "
               "files.\n",
               stderr);
    pellary::host::gtk::GtkFramework framework;
    pellary::run_app(framework);
}
