/*
 * Turns a dialog request into chooser settings without touching GTK: the kind and the folder
 * option bit choose the action, and the file types become glob filters that ignore letter case.
 */
#include "host/gtk/chooser_settings.h"

namespace pellary::host::gtk {

std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        // Only ASCII letters get a bracket pair; digits, dots and the bytes of multibyte UTF-8 are
        // copied as they are, so "mp3" gives "*.[mM][pP]3".
        if (lower || upper) {
            const char other =
                lower ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c - 'A' + 'a');
            pattern += '[';
            pattern += c;
            pattern += other;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

ChooserSettings chooser_settings(const DialogRequest& request) {
    ChooserSettings settings;
    settings.title = request.title;
    // Without options no folder bit is set, so open requests pick files; a save request ignores
    // the bit.
    const std::uint32_t options = request.options.value_or(0);
    const bool folders = (options & fos_pickfolders) != 0;
    switch (request.kind) {
    case DialogKind::SaveFile:
        settings.action = ChooserAction::Save;
        settings.confirm_overwrite = true;
        settings.current_name = request.initial_name.value_or("");
        break;
    case DialogKind::OpenFile:
        settings.action = folders ? ChooserAction::SelectFolder : ChooserAction::Open;
        break;
    case DialogKind::OpenMany:
        settings.action = folders ? ChooserAction::SelectFolder : ChooserAction::Open;
        settings.select_multiple = true;
        break;
    }
    // Folder pickers return before any filter is built, so their file types are dropped.
    if (settings.action == ChooserAction::SelectFolder) {
        return settings;
    }
    for (const FileType& type : request.file_types) {
        ChooserFilter filter{type.name, {}};
        for (const auto& extension : type.extensions) {
            filter.patterns.push_back(any_case_pattern(extension));
        }
        settings.filters.push_back(std::move(filter));
    }
    // Only a request with no types reaches this; a type without extensions still yields a filter
    // with no patterns.
    if (settings.filters.empty()) {
        settings.filters.push_back({"All Files", {"*"}});
    }
    return settings;
}

} // namespace pellary::host::gtk
