#include "host/gtk/display_loss.h"

#include <X11/Xlib.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace pellary::host::gtk {
namespace {

GtkHostApplication* watched = nullptr;
std::atomic_flag lost = ATOMIC_FLAG_INIT;

// Xlib's fatal I/O error handler: Xlib ends the process when it returns, so it never does. It
// runs on whichever thread used the display when the connection broke, holding the display's
// lock; the first such thread reacts and ends the process, any later one waits for that end.
int on_display_lost(Display*) {
    if (lost.test_and_set()) {
        for (;;) {
            ::pause();
        }
    }
    if (watched != nullptr && watched->builder().display_lost) {
        watched->builder().display_lost(*watched);
    }
    std::fflush(nullptr);
    std::_Exit(display_lost_exit_code);
}

} // namespace

void watch_display_loss(GtkHostApplication& application) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        return;
    }
    watched = &application;
    // Replaces the toolkit's handler, which the display's opening installed; the handler is one
    // for the whole process.
    XSetIOErrorHandler(on_display_lost);
}

} // namespace pellary::host::gtk
