#include "lib/cross_volume_move.h"

#include "platform/directory_listing.h"
#include "platform/entry_attributes.h"
#include "platform/file_attributes.h"
#include "platform/file_copy.h"
#include "platform/file_disposition.h"
#include "platform/file_streams.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/win_constants.h"

namespace pellary {
namespace {

// Everything that makes the destination a whole copy, up to and including its close; the
// source is untouched.
IoResult<void> write_copy(const File& source, const WinPath& source_path,
                          const FileInformation& information, const WinPath& destination_path) {
    auto destination = create_file(destination_path, win::generic_write, win::file_share_all,
                                   win::create_new, win::file_flag_open_reparse_point);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    if (auto copied = copy_file_data(source, *destination); !copied) {
        return copied;
    }
    // Named streams (a download's Zone.Identifier, other programs' data) would be lost with the
    // source: they are copied before the flush, and a failure keeps the source.
    if (auto streams = copy_named_streams(source, source_path, *destination, destination_path);
        !streams) {
        return streams;
    }
    if (auto timed = set_file_time(*destination, information.creation_time,
                                   information.last_access_time, information.last_write_time);
        !timed) {
        return timed;
    }
    if (auto flushed = flush_file_buffers(*destination); !flushed) {
        return flushed;
    }
    if ((information.attributes & win::file_attribute_readonly) != 0) {
        auto current = get_file_information(*destination);
        if (!current) {
            return std::unexpected(current.error());
        }
        if (auto marked = set_file_basic_info(
                *destination, {.attributes = current->attributes | win::file_attribute_readonly});
            !marked) {
            return marked;
        }
    }
    return close_file(std::move(*destination));
}

IoResult<void> move_file(const WinPath& source_path, const WinPath& expected,
                         const WinPath& destination_path) {
    // Held with delete access and shared for reading only, from here to its deletion: nobody
    // writes, deletes or renames it meanwhile.
    auto source = open_without_links(source_path, expected, OpenKind::File, DeleteAccess::Yes);
    if (!source) {
        return std::unexpected(source.error());
    }
    auto information = get_file_information(*source);
    if (!information) {
        return std::unexpected(information.error());
    }
    if (auto copied = write_copy(*source, source_path, *information, destination_path); !copied) {
        return copied;
    }
    return delete_by_handle(*source);
}

IoResult<void> move_folder(const WinPath& source_path, const WinPath& expected,
                           const WinPath& destination_path) {
    auto source = open_without_links(source_path, expected, OpenKind::Directory, DeleteAccess::Yes);
    if (!source) {
        return std::unexpected(source.error());
    }
    if (auto made = create_directory(destination_path); !made) {
        return made;
    }
    auto destination =
        open_without_links(destination_path, std::nullopt, OpenKind::Directory, DeleteAccess::No);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    {
        auto listing = DirectoryListing::open(source_path);
        if (!listing) {
            return std::unexpected(listing.error());
        }
        for (;;) {
            auto entry = listing->next();
            if (!entry) {
                return std::unexpected(entry.error());
            }
            if (!*entry) {
                break;
            }
            const std::u16string& name = (*entry)->name;
            if (is_dot_entry(name)) {
                continue;
            }
            if (auto moved = move_across_volumes(source_path.join(name), expected.join(name),
                                                 destination_path.join(name));
                !moved) {
                return moved;
            }
        }
    }
    return delete_by_handle(*source);
}

} // namespace

IoResult<void> move_across_volumes(const WinPath& source, const WinPath& expected,
                                   const WinPath& destination) {
    auto entry = read_entry_attributes(source);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    const bool folder =
        (entry->attributes & win::file_attribute_directory) != 0 && !is_name_surrogate(*entry);
    return folder ? move_folder(source, expected, destination)
                  : move_file(source, expected, destination);
}

} // namespace pellary
