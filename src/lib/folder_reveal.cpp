/*
 * Opens a folder through the controller's opener; a failure only sets the model's error text.
 */
#include "lib/folder_reveal.h"

namespace pellary {

void reveal_folder(VaultController& controller, const WinPath& folder) {
    if (auto opened = controller.opener().open(folder); !opened) {
        controller.set_error("Pellary is unlocked, but File Explorer could not open it: " +
                             opened.error().text());
    }
}

} // namespace pellary
