// Pellary on linux: the same program over a Windows-shaped stand-in, in a GTK window.
#include "host/gtk/program.h"

int main(int argc, char** argv) {
    pellary::host::gtk::run_program(argc, argv);
}
