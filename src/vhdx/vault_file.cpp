#include "vhdx/vault_file.h"

#include "platform/path_functions.h"
#include "platform/win_constants.h"
#include "vhdx/byte_source.h"

#include <algorithm>
#include <optional>

namespace pellary {
namespace {

// An open failure other than a refusal of a link: Missing when nothing is there to open.
VaultError open_failure(const IoError& error) {
    constexpr std::uint32_t not_found[] = {win::error_file_not_found, win::error_path_not_found,
                                           win::error_invalid_drive, win::error_bad_netpath,
                                           win::error_bad_net_name};
    if (!error.has_own_text() && std::find(std::begin(not_found), std::end(not_found),
                                           error.code()) != std::end(not_found)) {
        return VaultError(VaultError::Kind::Missing);
    }
    return VaultError::failed(std::string(vault_file_reasons::could_not_read) + error.text());
}

// A refusal of open_without_links: name the real location when there is a different one.
VaultError link_refusal(const WinPath& path, const IoError& refusal) {
    auto real = real_location(path);
    if (real && !same_path(*real, path)) {
        return VaultError::not_a_vault(std::string(vault_file_reasons::reached_through_link) +
                                       real->text());
    }
    return VaultError::not_a_vault(refusal.text());
}

// Reads nothing: the type comes from the file system, not from the file's other end. A folder
// is of the disk's type too, and holds no image either.
VaultResult<void> require_disk_file(const File& file) {
    auto type = get_file_type(file);
    if (!type) {
        return std::unexpected(open_failure(type.error()));
    }
    if (*type != win::file_type_disk) {
        return not_a_vault(vault_file_reasons::not_vhdx_file);
    }
    auto information = get_file_information(file);
    if (!information) {
        return std::unexpected(open_failure(information.error()));
    }
    if ((information->attributes & win::file_attribute_directory) != 0) {
        return not_a_vault(vault_file_reasons::not_vhdx_file);
    }
    return {};
}

} // namespace

VaultResult<void> refuse_non_disk_file(const WinPath& path) {
    auto file = open_anything(path);
    if (!file) {
        return {};
    }
    return require_disk_file(*file);
}

bool is_remote_path(const WinPath& path) {
    std::u16string_view units = path.units();
    // The verbatim and device forms name what follows them: a drive, or a share after "UNC",
    // which Windows looks up without regard to case.
    if (units.starts_with(u"\\\\?\\") || units.starts_with(u"\\\\.\\")) {
        units.remove_prefix(4);
        if (units.size() >= 4 && (units[0] | 0x20) == u'u' && (units[1] | 0x20) == u'n' &&
            (units[2] | 0x20) == u'c' && units[3] == u'\\') {
            return true;
        }
    } else if (units.starts_with(u"\\\\")) {
        return true;
    }
    if (units.size() >= 3 && units[1] == u':' && units[2] == u'\\') {
        return get_drive_type(WinPath(std::u16string(units.substr(0, 3)))) == win::drive_remote;
    }
    return false;
}

bool vault_location_missing(const WinPath& path) {
    auto file = open_anything(path);
    return !file && open_failure(file.error()).kind() == VaultError::Kind::Missing;
}

bool windows_can_attach_from(const WinPath& path) {
    return path.is_absolute() && !path.holds_nul();
}

VaultResult<File> open_vault_file(const WinPath& path) {
    if (!has_vhdx_extension(path)) {
        return not_a_vault(vault_file_reasons::not_vhdx_file);
    }
    // Asked first, as opening without links reads the item's attributes, which a pipe may not
    // answer (Wine fails the call); asked again of the handle, since the path may name another
    // item by then.
    if (auto disk_file = refuse_non_disk_file(path); !disk_file) {
        return std::unexpected(std::move(disk_file.error()));
    }
    // A network file's final path names its server and share, never the drive it was mapped to,
    // so it could not match the chosen path: there only the file itself is checked.
    const std::optional<WinPath> expected =
        is_remote_path(path) ? std::nullopt : std::optional(path);
    auto file = open_without_links(path, expected, OpenKind::SharedFile, DeleteAccess::No);
    if (!file) {
        if (file.error().is_link_refusal()) {
            return std::unexpected(link_refusal(path, file.error()));
        }
        return std::unexpected(open_failure(file.error()));
    }
    if (auto disk_file = require_disk_file(*file); !disk_file) {
        return std::unexpected(std::move(disk_file.error()));
    }
    FileSource source(*file);
    if (auto kind = inspect_vault_image(source); !kind) {
        return std::unexpected(kind.error());
    }
    return std::move(*file);
}

VaultResult<VolumeKind> validate_vault_file(const WinPath& path) {
    // A folder cannot be opened as a file: it is refused as what it is, not by the open's error.
    if (auto disk_file = refuse_non_disk_file(path); !disk_file) {
        return std::unexpected(std::move(disk_file.error()));
    }
    auto file = create_file(path, win::generic_read, win::file_share_all, win::open_existing, 0);
    if (!file) {
        return std::unexpected(open_failure(file.error()));
    }
    if (auto disk_file = require_disk_file(*file); !disk_file) {
        return std::unexpected(std::move(disk_file.error()));
    }
    FileSource source(*file);
    return inspect_vault_image(source);
}

} // namespace pellary
