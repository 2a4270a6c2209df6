#include "lib/cross_volume_move.h"

#include "platform/directory_listing.h"
#include "platform/entry_attributes.h"
#include "platform/file_attributes.h"
#include "platform/file_copy.h"
#include "platform/file_disposition.h"
#include "platform/file_streams.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/folder_name_index.h"
#include "platform/open_writers.h"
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

// What shows that a source was written while it was copied: its size, and its change time,
// which every write moves and no program can set back. (A rewrite of equal size within one tick
// of the clock that stamps it can pass unseen where the host stamps coarsely.)
struct SourceState {
    std::uint64_t size = 0;
    std::uint64_t change_time = 0;
    bool operator==(const SourceState&) const = default;
};

IoResult<SourceState> state_of(const File& source) {
    auto information = get_file_information(source);
    if (!information) {
        return std::unexpected(information.error());
    }
    auto basic = get_file_basic_info(source);
    if (!basic) {
        return std::unexpected(basic.error());
    }
    return SourceState{information->size, basic->change_time};
}

IoResult<void> move_file(const WinPath& source_path, const WinPath& expected,
                         const WinPath& destination_path) {
    // Held with delete access and shared for reading only, from here to its deletion: nobody
    // else deletes or renames it meanwhile, and on Windows nobody writes it.
    auto source = open_without_links(source_path, expected, OpenKind::File, DeleteAccess::Yes);
    if (!source) {
        return std::unexpected(source.error());
    }
    auto information = get_file_information(*source);
    if (!information) {
        return std::unexpected(information.error());
    }
    auto before = state_of(*source);
    if (!before) {
        return std::unexpected(before.error());
    }
    // A program that holds the source open for writing now could write it while it is copied,
    // even unseen (a page of a shared mapping written again moves neither its size nor its
    // change time). Windows refused the open above for such a source; the linux host asks here,
    // before anything is copied.
    if (auto alone = refuse_open_writers(*source); !alone) {
        return alone;
    }
    if (auto copied = write_copy(*source, source_path, *information, destination_path); !copied) {
        return copied;
    }
    // The linux host binds no other process by a share mode: a program that opened the file for
    // writing since, or whose writing could not be seen above, may have written it while it was
    // copied. Its bytes exist only in the source then, so the source stays. (A write between
    // this check and the deletion cannot be excluded there.)
    auto after = state_of(*source);
    if (!after) {
        return std::unexpected(after.error());
    }
    if (*after != *before) {
        return std::unexpected(link_check_error(source_path, link_reasons::changed));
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
    // The folder receives every name the source holds: each is found in an index, not by
    // reading the whole folder again.
    const FolderNameIndex destination_names(destination_path);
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
            // An entry made since the checks may have a name Windows cannot hold; it is refused,
            // not moved as it is (joined, "a:b" would even read as a path of its own).
            if (auto held = check_windows_name(source_path, name); !held) {
                return held;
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
