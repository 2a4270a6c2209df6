#include "lib/item_picker.h"

namespace pellary {

host::DialogRequest items_request(ItemKind kind) {
    const bool folders = kind == ItemKind::Folders;
    return {.kind = host::DialogKind::OpenMany,
            .title = "Move into Pellary",
            .initial_name = std::nullopt,
            // The facility gives a file picker without types its one "All Files" (*.*) type.
            .file_types = {},
            .options = folders ? host::fos_pickfolders | host::fos_allowmultiselect
                               : host::fos_allowmultiselect};
}

std::vector<WinPath> choose_items(host::Dialogs& dialogs, const host::Window& parent,
                                  ItemKind kind) {
    return dialogs.show(parent, items_request(kind));
}

} // namespace pellary
