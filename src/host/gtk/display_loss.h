// The program's own end when the connection to its X display is lost (the server ended, the X
// session closed). The toolkit's reaction ends the process at once; this one first hands the
// loss to the builder's display_lost hook, so that the program can lock its vault, and then
// ends the process with display_lost_exit_code. Other display back ends (Wayland) keep the
// toolkit's reaction.
#pragma once

#include "host/gtk/gtk_application.h"

namespace pellary::host::gtk {

// Takes over the loss of the default display's connection for `application`, which lives until
// the process ends. Main thread, once the display is open.
void watch_display_loss(GtkHostApplication& application);

} // namespace pellary::host::gtk
