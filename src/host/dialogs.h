// The native file-dialog facility: one modal dialog over the calling window per request.
//
// The program builds each request (kind, title, file types, options); the facility shows it and
// answers the chosen file-system paths in the dialog's order. Every failure of a dialog (setting
// it up, showing it, reading its result) reads as nothing chosen: an empty list.
// windows: the common item dialogs, each in a single-threaded COM apartment of its own thread.
// linux: GTK's file chooser, shown on the main thread; paths mapped back through the prefix.
#pragma once

#include "host/call.h"
#include "platform/win_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellary::host {

// A named file type: "Pellary vault" with the one extension "vhdx".
struct FileType {
    std::string name;
    std::vector<std::string> extensions; // without the dot
    bool operator==(const FileType&) const = default;
};

enum class DialogKind : std::uint8_t { SaveFile, OpenFile, OpenMany };

// The dialog option bits the program sets outright (the common item dialogs' values).
inline constexpr std::uint32_t fos_pickfolders = 0x20;
inline constexpr std::uint32_t fos_allowmultiselect = 0x200;

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFile;
    std::string title;
    std::optional<std::string> initial_name;
    // The first extension of the first type is the default extension. A file picker without
    // types gets the one type "All Files" (*.*) and no default extension; a folder picker none.
    std::vector<FileType> file_types;
    // When set, replaces the dialog's default options.
    std::optional<std::uint32_t> options;
    bool operator==(const DialogRequest&) const = default;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen paths, or none when nothing was chosen.
    [[nodiscard]] virtual std::vector<WinPath> show(const Window& parent,
                                                    const DialogRequest& request) = 0;
};

} // namespace pellary::host
