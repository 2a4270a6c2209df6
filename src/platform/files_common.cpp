// The parts of the file facility that are the same on both targets, built on its calls.
#include "platform/files.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace pellary {

namespace {

// An existing folder is what the caller wanted; anything else standing there is the error.
IoResult<void> accept_existing_folder(const WinPath& path, IoResult<void> made) {
    // Only an error_already_exists from the create is looked into. The success is kept when the
    // attributes show a folder there. A file standing there, or attributes that cannot be read,
    // leave the create's own error.
    if (!made && made.error().code() == win::error_already_exists) {
        auto attributes = get_file_attributes(path);
        if (attributes && (*attributes & win::file_attribute_directory) != 0) {
            return {};
        }
    }
    return made;
}

} // namespace

IoResult<File> open_anything(const WinPath& path) {
    return create_file(path, 0, win::file_share_all, win::open_existing,
                       win::file_flag_backup_semantics);
}

// Tries the folder itself first, so a chain that already exists costs one call.
// error_path_not_found means a folder above is missing: the parent is made recursively, and then
// the folder is made again. For C:\a\b\c with only C:\a present, c fails, the recursion makes b
// directly, and c is retried. A path with no parent keeps the first error.
IoResult<void> create_directories(const WinPath& path) {
    auto made = create_directory(path);
    if (made || made.error().code() != win::error_path_not_found) {
        return accept_existing_folder(path, std::move(made));
    }
    auto parent = path.parent();
    if (!parent || parent->empty()) {
        return made;
    }
    if (auto above = create_directories(*parent); !above) {
        return above;
    }
    return accept_existing_folder(path, create_directory(path));
}

IoResult<void> write_all(const File& file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto written = write_file(file, bytes);
        if (!written) {
            return std::unexpected(written.error());
        }
        // Without this check, a write that accepts no bytes would repeat forever on the same span.
        if (*written == 0) {
            return std::unexpected(IoError::with_text("failed to write whole buffer"));
        }
        bytes = bytes.subspan(*written);
    }
    return {};
}

IoResult<std::string> read_to_end(const File& file) {
    return read_up_to(file, std::numeric_limits<std::size_t>::max());
}

IoResult<std::string> read_up_to(const File& file, std::size_t limit) {
    std::string content;
    std::array<std::byte, 16384> buffer;
    while (content.size() < limit) {
        // Each read asks for at most what is left under the limit, so the content never grows past
        // it. read_to_end passes the largest size_t, so for it only the end of the data stops the
        // loop.
        const std::size_t wanted = std::min(buffer.size(), limit - content.size());
        auto count = read_file(file, std::span(buffer).first(wanted));
        if (!count) {
            return std::unexpected(count.error());
        }
        // Zero bytes means the end of the file or, for a pipe, that every writer has closed it.
        if (*count == 0) {
            break;
        }
        content.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    return content;
}

} // namespace pellary
