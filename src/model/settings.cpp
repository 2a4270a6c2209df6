#include "model/settings.h"

#include "base/json_reading.h"
#include "base/json_text.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/system_folders.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <nlohmann/json.hpp>

namespace pellary {
namespace {

// More than any vault path needs: a larger file is not ours, and is not read whole.
constexpr std::size_t settings_size_limit = std::size_t{1} << 20;

// settings.json.tmp beside settings.json.
WinPath temporary_path_of(const WinPath& settings_path) {
    return WinPath(settings_path.units() + u".tmp");
}

std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The program runs elevated and writes in a folder the user controls: the temporary file is
// opened without following a reparse point and refused when it is one, or when another name
// links to the same file, so a planted link cannot make it truncate or replace another file.
IoResult<void> write_temporary(const WinPath& temporary, const std::string& content) {
    auto file = create_file(temporary, win::generic_write, win::file_share_all, win::open_always,
                            win::file_flag_open_reparse_point);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto information = get_file_information(*file);
    if (!information) {
        return std::unexpected(information.error());
    }
    if ((information->attributes & win::file_attribute_reparse_point) != 0 ||
        information->link_count > 1) {
        return std::unexpected(link_check_error(temporary, link_reasons::is_link));
    }
    if (information->size != 0) {
        if (auto cut = set_allocation_size(*file, 0); !cut) {
            if (auto cut_end = set_end_of_file(*file, 0); !cut_end) {
                return std::unexpected(cut_end.error());
            }
        }
    }
    if (auto written = write_all(*file, bytes_of(content)); !written) {
        return written;
    }
    // Flushed before the rename: after a crash the settings file is the old one or the new
    // one, never an empty one.
    return flush_file_buffers(*file);
}

IoResult<void> replace_settings(const WinPath& temporary, const WinPath& settings_path) {
    auto moved = move_file_ex(temporary, settings_path, win::movefile_replace_existing);
    if (moved || moved.error().code() != win::error_access_denied) {
        return moved;
    }
    auto file = open_without_links(temporary, std::nullopt, OpenKind::File, DeleteAccess::Yes);
    if (!file) {
        return std::unexpected(file.error());
    }
    return rename_by_handle(*file, settings_path, ReplaceExisting::Yes);
}

IoResult<void> write_settings(const WinPath& settings_path, const WinPath& vault_path) {
    // The program's own folder must not lead elsewhere (the roaming folder above it may: that
    // is the user's folder redirection). It is held until the rename, so that nobody can put a
    // link in its place meanwhile.
    File held_folder;
    if (auto folder = settings_path.parent(); folder && !folder->empty()) {
        if (auto made = create_directories(*folder); !made) {
            return made;
        }
        auto opened =
            open_without_links(*folder, std::nullopt, OpenKind::Directory, DeleteAccess::No);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        held_folder = std::move(*opened);
    }
    std::string content = "{";
    append_json_string(content, "vaultPath");
    content.push_back(':');
    append_json_string(content, vault_path.text());
    content.push_back('}');
    const WinPath temporary = temporary_path_of(settings_path);
    if (auto written = write_temporary(temporary, content); !written) {
        return written;
    }
    auto replaced = replace_settings(temporary, settings_path);
    if (!replaced) {
        // Whatever stops the replace (a folder at the settings path) would stop it again: the
        // staging file is not left lying beside the settings for good. The replace's error is
        // the one to show.
        (void)delete_file(temporary);
    }
    return replaced;
}

} // namespace

std::optional<WinPath> settings_file_path() {
    auto folder = roaming_app_data();
    if (!folder) {
        return std::nullopt;
    }
    return folder->join(application_identifier).join(u"settings.json");
}

std::optional<WinPath> load_settings(const WinPath& settings_path) {
    auto file =
        create_file(settings_path, win::generic_read, win::file_share_all, win::open_existing, 0);
    if (!file) {
        return std::nullopt;
    }
    // Only a file on a disk is read: a FIFO or a device would keep start-up waiting for as
    // long as its other end likes. Its type comes from the file system, not from a read.
    if (auto type = get_file_type(*file); !type || *type != win::file_type_disk) {
        return std::nullopt;
    }
    auto content = read_up_to(*file, settings_size_limit + 1);
    if (!content || content->size() > settings_size_limit || !is_valid_utf8(*content)) {
        return std::nullopt;
    }
    const auto value = parse_json_text(*content);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const auto member = value->find("vaultPath");
    if (member == value->end() || !member->is_string()) {
        return std::nullopt;
    }
    return WinPath::from_utf8(member->get_ref<const std::string&>());
}

void remember_vault(VaultController& controller, const WinPath& path) {
    controller.with_model([&](VaultModel& model) {
        model.vault_path = path;
        model.status = status::Unknown{};
    });
    const auto& settings_path = controller.settings_path();
    if (!settings_path) {
        return;
    }
    if (auto written = write_settings(*settings_path, path); !written) {
        controller.set_error("Pellary could not remember this vault's location: " +
                             written.error().text());
    }
}

} // namespace pellary
