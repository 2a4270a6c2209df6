// Reading what stands at a path, built on the file and listing calls of both targets.
#include "platform/entry_attributes.h"

#include "platform/directory_listing.h"
#include "platform/files.h"
#include "platform/win_constants.h"

namespace pellary {

// Any other error, such as nothing standing at the path, is returned as it is; only access denied
// and a sharing violation fall back to the directory entry, which gives the attributes and tag
// without an open handle.
IoResult<EntryAttributes> read_entry_attributes(const WinPath& path) {
    auto file = create_file(path, 0, win::file_share_all, win::open_existing,
                            win::file_flag_backup_semantics | win::file_flag_open_reparse_point);
    if (!file) {
        const std::uint32_t code = file.error().code();
        if (code != win::error_access_denied && code != win::error_sharing_violation) {
            return std::unexpected(file.error());
        }
        auto entry = find_entry(path);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        return EntryAttributes{entry->attributes, entry->reparse_tag};
    }
    auto information = get_file_information(*file);
    if (!information) {
        return std::unexpected(information.error());
    }
    // The tag stays 0 unless the reparse-point attribute is set, and only then is it asked for.
    EntryAttributes entry{information->attributes, 0};
    if ((entry.attributes & win::file_attribute_reparse_point) != 0) {
        auto tag = get_reparse_tag(*file);
        if (!tag) {
            return std::unexpected(tag.error());
        }
        entry.reparse_tag = *tag;
    }
    return entry;
}

// The tag counts only when the reparse-point attribute is set, matching read_entry_attributes,
// which leaves it 0 otherwise.
bool is_name_surrogate(const EntryAttributes& entry) {
    constexpr std::uint32_t name_surrogate_bit = 0x20000000;
    return (entry.attributes & win::file_attribute_reparse_point) != 0 &&
           (entry.reparse_tag & name_surrogate_bit) != 0;
}

bool is_neither_file_nor_folder(const EntryAttributes& entry) {
    if ((entry.attributes & win::file_attribute_reparse_point) == 0) {
        return false;
    }
    switch (entry.reparse_tag) {
    case win::io_reparse_tag_af_unix:
    case win::io_reparse_tag_lx_fifo:
    case win::io_reparse_tag_lx_chr:
    case win::io_reparse_tag_lx_blk:
        return true;
    default:
        return false;
    }
}

} // namespace pellary
