// Making a new vault: an empty image under a staging name beside the target, formatted and
// encrypted by the format script, read back by the image inspection, and only then given the
// name the user chose. A path holding a name Windows cannot hold is refused before anything is
// made. After a failure the staging image is locked, detached and deleted.
//
// The program runs elevated and works in a folder the user can write to, so nothing here
// trusts a name to keep meaning the same file: the parent folder is resolved once (links, ".."
// and "/" as the file system resolves them) and held open without sharing delete until the end
// (it cannot be renamed or deleted meanwhile; on linux this binds only the program's own
// handles); the staging file and the target are named in that real folder, so every later open
// finds what was made there; and the staging file is renamed and deleted through a handle opened
// without following a link, so a link planted under its name meanwhile is refused.
#include "bitlocker/bitlocker_backend.h"
#include "bitlocker/file_metadata.h"
#include "bitlocker/staging_name.h"
#include "platform/directory_listing.h"
#include "platform/file_disposition.h"
#include "platform/path_functions.h"
#include "platform/session_info.h"
#include "platform/virtual_disk.h"
#include "platform/win_constants.h"
#include "vhdx/vault_file.h"

#include <utility>
#include <vector>

namespace pellary {
namespace {

using Kind = VaultError::Kind;

constexpr std::uint64_t vault_size = 100ULL * 1024 * 1024 * 1024;
constexpr std::uint32_t vault_sector_size = 512;

constexpr std::string_view choose_vhdx_file = "Choose a .vhdx file for the new Pellary.";
constexpr std::string_view choose_folder = "Choose a folder for the Pellary.";
constexpr std::string_view could_not_create_image =
    "Windows could not create the Pellary disk image: ";

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// A drive letter, a colon and a separator, or two separators (UNC and device paths).
bool is_absolute_target(const WinPath& path) {
    const std::u16string& units = path.units();
    if (units.size() >= 2 && is_separator(units[0]) && is_separator(units[1])) {
        return true;
    }
    const bool letter = units.size() >= 3 && ((units[0] >= u'A' && units[0] <= u'Z') ||
                                              (units[0] >= u'a' && units[0] <= u'z'));
    return letter && units[1] == u':' && is_separator(units[2]);
}

// Refuses a name on the path that Windows cannot hold, the first from the root on: the format
// would run in full before the file could not be named or given its access list there.
IoResult<void> check_windows_names(const WinPath& path) {
    std::vector<std::pair<WinPath, std::u16string>> entries; // each folder and name in it
    for (WinPath at = path; auto name = at.file_name();) {
        auto parent = at.parent();
        if (!parent) {
            break;
        }
        entries.emplace_back(*parent, std::move(*name));
        at = std::move(*parent);
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (auto held = check_windows_name(entry->first, entry->second); !held) {
            return held;
        }
    }
    return {};
}

// The signed-in account: domain\user, the user alone without a domain, null without a user.
nlohmann::json session_owner() {
    auto user = query_session_info(SessionInfo::UserName);
    if (!user) {
        return nullptr;
    }
    auto domain = query_session_info(SessionInfo::DomainName);
    if (domain && !domain->empty()) {
        return *domain + "\\" + *user;
    }
    return *user;
}

// The folder the target goes into, links followed, held so that nobody renames or deletes it.
IoResult<File> hold_folder(const WinPath& folder) {
    return create_file(folder, win::file_generic_read, win::file_share_read | win::file_share_write,
                       win::open_existing, win::file_flag_backup_semantics);
}

// The staging file, opened without following a link at its name, for renaming or deleting.
IoResult<File> open_staging_file(const WinPath& staging) {
    const std::optional<WinPath> expected =
        is_remote_path(staging) ? std::nullopt : std::optional<WinPath>(staging);
    return open_without_links(staging, expected, OpenKind::File, DeleteAccess::Yes);
}

} // namespace

VaultResult<void> BitLockerBackend::create(const WinPath& path, std::string_view password) {
    if (auto problem = new_password_problem(password)) {
        return std::unexpected(std::move(*problem));
    }
    if (!has_vhdx_extension(path) || !is_absolute_target(path)) {
        return std::unexpected(VaultError::failed(std::string(choose_vhdx_file)));
    }
    if (auto held = check_windows_names(path); !held) {
        return std::unexpected(vault_error_from_io(held.error()));
    }
    if (file_metadata_readable(path)) {
        return std::unexpected(VaultError(Kind::AlreadyExists));
    }
    auto parent = path.parent();
    auto name = path.file_name();
    if (!parent || !name) {
        return std::unexpected(VaultError::failed(std::string(choose_folder)));
    }
    if (auto made = create_directories(*parent); !made) {
        return std::unexpected(vault_error_from_io(made.error()));
    }
    // Held until the clean-up is over: the folder keeps its place and name throughout.
    auto folder = hold_folder(*parent);
    if (!folder) {
        return std::unexpected(vault_error_from_io(folder.error()));
    }
    const auto real_folder = final_path_of(*folder);
    if (!real_folder) {
        return std::unexpected(vault_error_from_io(
            IoError::from_code(win::error_path_not_found, "GetFinalPathNameByHandleW")));
    }
    const WinPath target = strip_verbatim_prefix(*real_folder).join(*name);
    const auto staging = staging_path_of(target, unique_token());
    if (!staging) {
        return std::unexpected(VaultError::failed(std::string(choose_folder)));
    }

    auto made = create_staged_vault(*staging, password, target);
    if (!made) {
        // Whatever stopped the creation is the answer; the clean-up's own failures are not. The
        // image is detached whatever its disk holds: a format that ended early may have left
        // it attached without a partition, which the status query cannot describe.
        (void)lock_and_detach(*staging);
        if (auto file = open_staging_file(*staging)) {
            (void)delete_by_handle(*file);
        }
    }
    return made;
}

VaultResult<void> BitLockerBackend::create_staged_vault(const WinPath& staging,
                                                        std::string_view password,
                                                        const WinPath& target) const {
    if (auto image = create_virtual_disk(staging, vault_size, vault_sector_size); !image) {
        return std::unexpected(
            VaultError::failed(std::string(could_not_create_image) + image.error().text()));
    }

    const nlohmann::json request = {{"owner", session_owner()}, {"path", staging.text()}};
    if (auto formatted = runner_->run(ScriptOp::Format, request, password, format_time_limit);
        !formatted) {
        return std::unexpected(std::move(formatted.error()));
    }

    auto kind = validate_vault_file(staging);
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind != VolumeKind::Protected) {
        return std::unexpected(VaultError(Kind::Unencrypted));
    }

    if (file_metadata_readable(target)) {
        return std::unexpected(VaultError(Kind::AlreadyExists));
    }
    auto file = open_staging_file(staging);
    if (!file) {
        return std::unexpected(vault_error_from_io(file.error()));
    }
    // Never over an existing file: one made at the target since the check above stays.
    if (auto moved = rename_by_handle(*file, target, ReplaceExisting::No); !moved) {
        const auto code = moved.error().code();
        if (code == win::error_already_exists || code == win::error_file_exists) {
            return std::unexpected(VaultError(Kind::AlreadyExists));
        }
        return std::unexpected(vault_error_from_io(moved.error()));
    }
    return {};
}

} // namespace pellary
