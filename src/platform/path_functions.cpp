/*
 * Compares and resolves Windows paths, and opens items while refusing links. Resolution opens
 * whatever stands at a path with open_anything, reads its final path through final_path_of's
 * growing buffer, and strips the verbatim prefix. normalize_path falls back from the item to its
 * parent, and then to the bare absolute path. open_without_links opens a link itself, then checks
 * its attributes, its kind and, when asked, its final path, turning each mismatch into a
 * link_check_error refusal.
 */
#include "platform/path_functions.h"

#include "platform/name_case.h"
#include "platform/win_constants.h"

#include <algorithm>

namespace pellary {

WinPath strip_verbatim_prefix(const WinPath& path) {
    // On the units, not the text: a path that is not valid Unicode must still name its own file.
    const std::u16string_view units = path.units();
    // The UNC form is tested first, because it also starts with the shorter prefix and would
    // otherwise become "UNC\srv\share". Its prefix is 8 units, and the two leading backslashes are
    // put back.
    if (units.starts_with(u"\\\\?\\UNC\\")) {
        return WinPath(u"\\\\" + std::u16string(units.substr(8)));
    }
    if (units.starts_with(u"\\\\?\\")) {
        return WinPath(std::u16string(units.substr(4)));
    }
    return path;
}

IoResult<WinPath> resolve_final_path(const WinPath& path) {
    auto file = open_anything(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto final_path = final_path_of(*file);
    // The handle closes on return. An unreadable final path carries no code of its own, so
    // error_path_not_found stands for it.
    if (!final_path) {
        return std::unexpected(
            IoError::from_code(win::error_path_not_found, "GetFinalPathNameByHandleW"));
    }
    return strip_verbatim_prefix(*final_path);
}

std::optional<WinPath> real_location(const WinPath& path) {
    auto resolved = resolve_final_path(path);
    return resolved ? std::optional(*resolved) : std::nullopt;
}

WinPath normalize_path(const WinPath& path) {
    WinPath candidate = path;
    // A relative path is joined to the current directory only when that directory can be read;
    // otherwise it goes on relative.
    if (!path.is_absolute()) {
        if (auto current = current_directory()) {
            candidate = current->join(path);
        }
    }
    if (auto resolved = real_location(candidate)) {
        return *resolved;
    }
    // For C:\link\new.txt, which does not exist yet, the parent C:\link resolves to its target,
    // say D:\real, giving D:\real\new.txt.
    auto parent = candidate.parent();
    auto name = candidate.file_name();
    if (parent && name && !parent->empty()) {
        if (auto resolved_parent = real_location(*parent)) {
            return resolved_parent->join(*name);
        }
    }
    return strip_verbatim_prefix(candidate);
}

std::u16string path_key(const WinPath& path) {
    std::u16string units = path.units();
    // Only path_key turns slashes into backslashes; same_path compares the units as they stand.
    std::replace(units.begin(), units.end(), u'/', u'\\');
    return windows_upcase(units);
}

bool same_path(const WinPath& a, const WinPath& b) {
    return windows_upcase(a.units()) == windows_upcase(b.units());
}

bool has_vhdx_extension(const WinPath& path) {
    auto extension = path.extension();
    return extension && windows_upcase(*extension) == u"VHDX";
}

IoError link_check_error(const WinPath& path, std::string_view reason) {
    std::string text = "\"" + path.text() + "\" ";
    text += reason;
    text += ".";
    return IoError::with_text(std::move(text), win::error_access_denied,
                              IoError::Mark::LinkRefusal);
}

std::optional<WinPath> final_path_of(const File& file) {
    std::u16string buffer(512, u'\0');
    for (;;) {
        const std::uint32_t result = get_final_path_name(file, buffer);
        if (result == 0) {
            return std::nullopt;
        }
        // A result equal to the buffer size does not fit, because the terminator needs a unit. Any
        // larger result is the length needed, and the buffer grows to it plus one. With 700
        // needed, the 512-unit buffer becomes 701, and the next call fits.
        if (result < buffer.size()) {
            buffer.resize(result);
            return WinPath(std::move(buffer));
        }
        buffer.assign(static_cast<std::size_t>(result) + 1, u'\0');
    }
}

IoResult<File> open_without_links(const WinPath& path, const std::optional<WinPath>& expected,
                                  OpenKind kind, DeleteAccess delete_access) {
    const std::uint32_t access =
        win::file_generic_read | (delete_access == DeleteAccess::Yes ? win::delete_access : 0u);
    // File shares only reading; SharedFile and Directory also let others write.
    const std::uint32_t share = kind == OpenKind::File
                                    ? win::file_share_read
                                    : win::file_share_read | win::file_share_write;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than its target, so the
    // checks below see it. Backup semantics is needed to open a folder at all.
    const std::uint32_t flags =
        win::file_flag_open_reparse_point |
        (kind == OpenKind::Directory ? win::file_flag_backup_semantics : 0u);
    auto file = create_file(path, access, share, win::open_existing, flags);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto information = get_file_information(*file);
    if (!information) {
        return std::unexpected(information.error());
    }
    if ((information->attributes & win::file_attribute_reparse_point) != 0) {
        // A handle whose tag cannot be read reports that OS error instead of the refusal.
        if (auto tag = get_reparse_tag(*file); !tag) {
            return std::unexpected(tag.error());
        }
        return std::unexpected(link_check_error(path, link_reasons::is_link));
    }
    const bool is_folder = (information->attributes & win::file_attribute_directory) != 0;
    // An item whose kind differs from the one asked for is refused as changed.
    if (is_folder != (kind == OpenKind::Directory)) {
        return std::unexpected(link_check_error(path, link_reasons::changed));
    }
    if (!expected) {
        return file;
    }
    // The final path is compared without its verbatim prefix, by the case rule of same_path. An
    // item reached through a link or junction in a folder above it therefore fails the comparison.
    const WinPath final_path = strip_verbatim_prefix(final_path_of(*file).value_or(WinPath()));
    if (!same_path(final_path, *expected)) {
        return std::unexpected(link_check_error(path, link_reasons::reached_through_link));
    }
    return file;
}

} // namespace pellary
