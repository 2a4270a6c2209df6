/*
 * add_items runs the picker, begins an operation, refreshes the status and copies the vault path
 * and mount point out of the model for move_items. move_items then runs pass 1 (place_refusal),
 * pass 2 (prepare) and pass 3 (move_item). Pass 2 yields a PreparedItem kept at the same index as
 * its chosen item, and pass 3 reads it there. A seen_names set shared across pass 2 catches
 * clashes between chosen items. In pass 3 each item is renamed first, and only a rename across
 * volumes falls back to move_across_volumes.
 */
#include "lib/moving_items.h"

#include "lib/cross_volume_move.h"
#include "lib/status_refresh.h"
#include "platform/directory_listing.h"
#include "platform/entry_attributes.h"
#include "platform/files.h"
#include "platform/folder_name_index.h"
#include "platform/name_case.h"
#include "platform/path_functions.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <set>
#include <utility>

namespace pellary {
namespace {

// parent is the chosen item's parent as given; real_parent is that folder with its links resolved
// in pass 2. Pass 3 refuses a parent that no longer leads there, and joins real_parent with the
// name to get the expected source of a cross-volume move.
struct PreparedItem {
    WinPath parent;
    WinPath real_parent;
};

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string clash_text(const std::string& name) {
    return "More than one item would be named " + in_quotes(name) + " in Pellary.";
}

std::string link_text(const std::string& name) {
    return in_quotes(name) +
           " is a symbolic link or junction. Pellary cannot protect linked files. "
           "Move the actual files instead. No items were moved.";
}

// Lets a drive root match with its trailing backslash dropped: "E:\" becomes "E:".
std::u16string trimmed_of_backslashes(std::u16string key) {
    while (key.ends_with(u'\\')) {
        key.pop_back();
    }
    return key;
}

// The names in a folder, "." and ".." left out; refuses the first whose name Windows cannot
// hold.
VaultResult<std::vector<std::u16string>> folder_entry_names(const WinPath& folder) {
    auto listing = DirectoryListing::open(folder);
    if (!listing) {
        return std::unexpected(vault_error_from_io(listing.error()));
    }
    std::vector<std::u16string> names;
    for (;;) {
        auto next = listing->next();
        if (!next) {
            return std::unexpected(vault_error_from_io(next.error()));
        }
        if (!*next) {
            return names;
        }
        if (is_dot_entry((*next)->name)) {
            continue;
        }
        // Each name is checked before it is collected, so one bad name anywhere ends the scan.
        if (auto held = check_windows_name(folder, (*next)->name); !held) {
            return std::unexpected(vault_error_from_io(held.error()));
        }
        names.push_back(std::move((*next)->name));
    }
}

// A Windows folder holds one item of a name in any case: of the names that only the case
// tells apart there, the one after the first in ordinal order (so the same one every time);
// none when no two names are alike.
std::optional<std::string> case_clash(const std::vector<std::u16string>& names) {
    std::vector<std::pair<std::u16string, std::u16string>> keyed; // the key, the name
    keyed.reserve(names.size());
    for (const std::u16string& name : names) {
        keyed.emplace_back(windows_upcase(name), name);
    }
    // Pairs sort by key, then by name, so equal keys lie side by side with their names in ordinal
    // order. For "a.txt" and "A.TXT", both keyed "A.TXT", "A.TXT" (0x41) sorts first and "a.txt"
    // is returned.
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 1; i < keyed.size(); ++i) {
        if (keyed[i].first == keyed[i - 1].first) {
            return to_utf8_lossy(keyed[i].second);
        }
    }
    return std::nullopt;
}

// Pass 1: the refusal text for an item that is, holds or lies in the vault; none otherwise.
std::optional<std::string> place_refusal(const std::u16string& item_key,
                                         const std::u16string& vault_key,
                                         const std::u16string& mount_key) {
    // The prefix keeps "C:\Data" from claiming "C:\Database\v"; it still claims "C:\Data\v". A key
    // that already ends in a backslash is not given a second one.
    const std::u16string folder_prefix = item_key.ends_with(u'\\') ? item_key : item_key + u"\\";
    if (item_key == vault_key || vault_key.starts_with(folder_prefix)) {
        return "Choose files inside that folder, not the folder containing Pellary itself.";
    }
    // The mount itself matches without its trailing backslashes; anything beneath it matches by
    // prefix.
    if (item_key == trimmed_of_backslashes(mount_key) || item_key.starts_with(mount_key)) {
        return "That item is already inside Pellary.";
    }
    return std::nullopt;
}

// Pass 2 for one item: its PreparedItem, or the error that ends the pass.
VaultResult<PreparedItem> prepare(const WinPath& item, const WinPath& mount,
                                  std::set<std::u16string>& seen_names) {
    auto name = item_name(item);
    if (!name) {
        return std::unexpected(name.error());
    }
    // item_name has just succeeded, so file_name holds a value here.
    if (auto held = check_windows_name(item.parent().value_or(WinPath()), *item.file_name());
        !held) {
        return std::unexpected(vault_error_from_io(held.error()));
    }
    // seen_names spans every chosen item of this call, so "C:\a\Notes" and "D:\b\NOTES" clash:
    // both would land in the vault's root.
    if (!seen_names.insert(windows_upcase(*item.file_name())).second) {
        return std::unexpected(VaultError::failed(clash_text(*name)));
    }
    // Only a successful read of an entry of that name in the vault's root counts as a clash.
    if (read_entry_attributes(mount.join(to_utf16(*name)))) {
        return std::unexpected(VaultError::failed(clash_text(*name)));
    }
    if (auto scanned = scan_for_links(item, *name); !scanned) {
        return std::unexpected(scanned.error());
    }
    const WinPath parent = item.parent().value_or(WinPath());
    // Resolved now, so pass 3 can tell whether the parent still leads to the same place.
    auto real_parent = resolve_final_path(parent);
    if (!real_parent) {
        return std::unexpected(vault_error_from_io(real_parent.error()));
    }
    return PreparedItem{parent, std::move(*real_parent)};
}

// The rename of pass 3. It never replaces: whatever appeared at the destination since pass 2
// (another program, a second window) makes the item fail as a clash instead of being lost.
IoResult<void> rename_item(const WinPath& item, const WinPath& destination) {
    // Flags 0: neither replacing nor copying is allowed, so a move to another volume fails with
    // not-same-device, which move_item turns into a copy.
    auto renamed = move_file_ex(item, destination, 0);
    // Only a bare access-denied code gets a second try through a handle; a success, an error with
    // its own text or any other code is returned as it is.
    if (renamed || renamed.error().has_own_text() ||
        renamed.error().code() != win::error_access_denied) {
        return renamed;
    }
    // A link is opened as itself, not followed; backup semantics let a folder be opened too.
    auto handle = create_file(item, win::delete_access, win::file_share_all, win::open_existing,
                              win::file_flag_open_reparse_point | win::file_flag_backup_semantics);
    IoResult<void> by_handle = handle ? rename_by_handle(*handle, destination, ReplaceExisting::No)
                                      : IoResult<void>(std::unexpected(handle.error()));
    if (by_handle) {
        return by_handle;
    }
    // Whatever the handle attempt failed with is reported as access denied, except dir-not-empty,
    // which is kept.
    const std::uint32_t code = by_handle.error().code() == win::error_dir_not_empty
                                   ? win::error_dir_not_empty
                                   : win::error_access_denied;
    return std::unexpected(IoError::from_code(code, "SetFileInformationByHandle"));
}

// Pass 3 for one item.
IoResult<void> move_item(const WinPath& item, const std::string& name, const PreparedItem& prepared,
                         const WinPath& mount) {
    const std::u16string name_units = to_utf16(name);
    // Held until the item has moved: nobody deletes or renames the parent folder meanwhile.
    auto parent = open_without_links(prepared.parent, prepared.real_parent, OpenKind::Directory,
                                     DeleteAccess::No);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    // The item's place with links resolved; the cross-volume move refuses a source that no longer
    // leads there.
    const WinPath expected = prepared.real_parent.join(name_units);
    const WinPath destination = mount.join(name_units);
    auto renamed = rename_item(item, destination);
    // Only not-same-device turns into the copy-and-delete move; any other rename failure is
    // returned as it is.
    if (!renamed && !renamed.error().has_own_text() &&
        renamed.error().code() == win::error_not_same_device) {
        return move_across_volumes(item, expected, destination);
    }
    return renamed;
}

// With moved {"a", "b"} and "c" failing, the text reads: Moved into Pellary: a, b. Could not
// finish moving "c": <error> Check its source and Pellary before retrying.
std::string failure_text(const std::vector<std::string>& moved, const std::string& failed_name,
                         const IoError& error) {
    std::string text;
    if (moved.empty()) {
        text = "No items finished moving.";
    } else {
        text = "Moved into Pellary: ";
        for (std::size_t i = 0; i < moved.size(); ++i) {
            text += (i == 0 ? "" : ", ") + moved[i];
        }
        text += ".";
    }
    return text + " Could not finish moving " + in_quotes(failed_name) + ": " + error.text() +
           " Check its source and Pellary before retrying.";
}

} // namespace

VaultResult<std::string> item_name(const WinPath& path) {
    auto name = path.file_name();
    if (!name) {
        return std::unexpected(
            VaultError::failed(in_quotes(path.text()) + " cannot be moved into Pellary."));
    }
    return to_utf8_lossy(*name);
}

VaultResult<void> scan_for_links(const WinPath& path, const std::string& in_pellary) {
    auto entry = read_entry_attributes(path);
    if (!entry) {
        return std::unexpected(vault_error_from_io(entry.error()));
    }
    // A link is refused before its kind or contents are read, so a junction to a folder is never
    // descended.
    if (is_name_surrogate(*entry)) {
        auto own_name = path.file_name();
        return std::unexpected(
            VaultError::failed(link_text(own_name ? to_utf8_lossy(*own_name) : in_pellary)));
    }
    if (is_neither_file_nor_folder(*entry)) {
        return std::unexpected(VaultError::failed(
            in_quotes(path.text()) +
            " is neither a file nor a folder and cannot be moved into Pellary."));
    }
    // A plain file ends the scan; only folders are listed and descended.
    if ((entry->attributes & win::file_attribute_directory) == 0) {
        return {};
    }
    auto names = folder_entry_names(path);
    if (!names) {
        return std::unexpected(names.error());
    }
    // A folder's names are compared before any of them is descended, so a clash higher up is
    // reported first.
    if (auto clash = case_clash(*names)) {
        return std::unexpected(VaultError::failed(clash_text(in_pellary + "\\" + *clash)));
    }
    for (const std::u16string& name : *names) {
        // in_pellary grows by one name per level: "Folder", then "Folder\Sub", then
        // "Folder\Sub\a.txt".
        if (auto scanned = scan_for_links(path.join(name), in_pellary + "\\" + to_utf8_lossy(name));
            !scanned) {
            return scanned;
        }
    }
    return {};
}

std::optional<std::string> move_items(const std::vector<WinPath>& chosen, const WinPath& vault_path,
                                      const std::string& mount_point) {
    const std::u16string vault_key = path_key(normalize_path(vault_path));
    const WinPath mount = WinPath::from_utf8(mount_point);
    const std::u16string mount_key = path_key(mount);
    // Pass 1 covers every item before pass 2 touches any of them.
    for (const WinPath& item : chosen) {
        if (auto refusal = place_refusal(path_key(normalize_path(item)), vault_key, mount_key)) {
            return refusal;
        }
    }

    // Every chosen item's name is looked for in the vault's root, then arrives there.
    const FolderNameIndex vault_names(mount);
    std::set<std::u16string> seen_names;
    std::vector<PreparedItem> prepared;
    // Pass 2 stops at its first error; nothing has moved yet.
    for (const WinPath& item : chosen) {
        auto ready = prepare(item, mount, seen_names);
        if (!ready) {
            return ready.error().message();
        }
        prepared.push_back(std::move(*ready));
    }

    std::vector<std::string> moved;
    // prepared[i] belongs to chosen[i], since pass 2 pushed one entry for each item in order.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        // item_name succeeded for this same path in pass 2, so the empty fallback is not reached.
        const std::string name = item_name(chosen[i]).value_or(std::string());
        if (auto done = move_item(chosen[i], name, prepared[i], mount); !done) {
            return failure_text(moved, name, done.error());
        }
        moved.push_back(name);
    }
    return std::nullopt;
}

Snapshot add_items(VaultController& controller, host::Dialogs& dialogs, const host::Window& parent,
                   ItemKind kind) {
    const std::vector<WinPath> chosen = choose_items(dialogs, parent, kind);
    // An empty choice begins no operation and answers the snapshot as it is.
    if (chosen.empty()) {
        return controller.build_snapshot();
    }
    {
        auto operation = Operation::begin(controller, RequireClosed::No);
        // When no operation can begin, nothing is moved.
        if (!operation) {
            return controller.build_snapshot();
        }
        // Refreshed inside the operation, so the check below sees the vault's current state.
        refresh_status(controller);
        // The path and mount point are copied out, so the moves work on copies, not on the model.
        auto place = controller.with_model(
            [](const VaultModel& model) -> std::optional<std::pair<WinPath, std::string>> {
                const auto* unlocked = std::get_if<status::Unlocked>(&model.status);
                if (!model.vault_path || unlocked == nullptr || !unlocked->disk.mount_point) {
                    return std::nullopt;
                }
                return std::pair(*model.vault_path, *unlocked->disk.mount_point);
            });
        // When the vault is not unlocked or has no mount point, nothing is moved and no text is
        // stored.
        if (place) {
            if (auto text = move_items(chosen, place->first, place->second)) {
                controller.set_error(std::move(*text));
            }
        }
    }
    // The operation's scope has closed, so it has ended before the snapshot is built.
    return controller.build_snapshot();
}

} // namespace pellary
