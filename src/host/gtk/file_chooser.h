// The dialog facility on linux: GTK's file chooser, shown modally over the calling window on
// the main thread while the blocking job that asked waits; the chosen host paths are mapped to
// Windows paths through the prefix (a path outside every drive counts as nothing chosen).
#pragma once

#include "host/dialogs.h"

#include <string>
#include <vector>

namespace pellary::host::gtk {

class GtkHostApplication;

class FileChooserDialogs final : public Dialogs {
public:
    explicit FileChooserDialogs(GtkHostApplication& application) : application_(application) {}
    [[nodiscard]] std::vector<WinPath> show(const Window& parent,
                                            const DialogRequest& request) override;

private:
    GtkHostApplication& application_;
};

// Chosen host paths as Windows paths, in order; none when one lies outside every drive.
[[nodiscard]] std::vector<WinPath> windows_paths_of(const std::vector<std::string>& host_paths);

} // namespace pellary::host::gtk
