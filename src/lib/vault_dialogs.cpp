/*
 * Builds the save and open dialog requests for vault files and reduces each dialog's answer to at
 * most one path. A new vault's path also gets ".vhdx" appended when it lacks that extension.
 */
#include "lib/vault_dialogs.h"

#include "platform/path_functions.h"

namespace pellary {

host::FileType vault_file_filter() {
    return {"Pellary vault", {"vhdx"}};
}

host::DialogRequest new_vault_request() {
    return {.kind = host::DialogKind::SaveFile,
            .title = "Create Pellary",
            .initial_name = "Pellary.vhdx",
            .file_types = {vault_file_filter()},
            .options = std::nullopt};
}

host::DialogRequest existing_vault_request() {
    return {.kind = host::DialogKind::OpenFile,
            .title = "Choose Pellary",
            .initial_name = std::nullopt,
            .file_types = {vault_file_filter()},
            .options = std::nullopt};
}

namespace {

// Only the first chosen path is kept. An empty answer means the dialog was cancelled.
std::optional<WinPath> first_chosen(std::vector<WinPath> chosen) {
    if (chosen.empty()) {
        return std::nullopt;
    }
    return std::move(chosen.front());
}

} // namespace

std::optional<WinPath> choose_new_vault_path(host::Dialogs& dialogs, const host::Window& parent) {
    std::optional<WinPath> chosen = first_chosen(dialogs.show(parent, new_vault_request()));
    // A chosen "C:\v\Notes" becomes "C:\v\Notes.vhdx", while "C:\v\Notes.vhdx" is returned as
    // chosen.
    if (!chosen || has_vhdx_extension(*chosen)) {
        return chosen;
    }
    return WinPath(chosen->units() + u".vhdx");
}

std::optional<WinPath> choose_vault_file(host::Dialogs& dialogs, const host::Window& parent) {
    return first_chosen(dialogs.show(parent, existing_vault_request()));
}

} // namespace pellary
