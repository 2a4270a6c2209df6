// How a dialog request becomes the settings of GTK's file chooser, kept free of GTK so that
// the mapping is tested on its own.
//
// A save request asks before an existing file is replaced (the Windows save dialog's default).
// GTK has no default extension: the program's own rule adds it where one is wanted. Windows
// matches extensions without regard to case, so the patterns do too. A request without file
// types gets "All Files"; a folder picker gets no filter.
#pragma once

#include "host/dialogs.h"

#include <string>
#include <vector>

namespace pellary::host::gtk {

enum class ChooserAction { Open, Save, SelectFolder };

struct ChooserFilter {
    std::string name;
    std::vector<std::string> patterns;
    bool operator==(const ChooserFilter&) const = default;
};

struct ChooserSettings {
    ChooserAction action = ChooserAction::Open;
    std::string title;
    std::string current_name; // save only
    bool select_multiple = false;
    bool confirm_overwrite = false;
    std::vector<ChooserFilter> filters;
    bool operator==(const ChooserSettings&) const = default;
};

[[nodiscard]] ChooserSettings chooser_settings(const DialogRequest& request);

// "*.vhdx" as a pattern that matches every letter case: "*.[vV][hH][dD][xX]".
[[nodiscard]] std::string any_case_pattern(std::string_view extension);

} // namespace pellary::host::gtk
