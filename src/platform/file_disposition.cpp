// delete_by_handle and its fallback for file systems without FileDispositionInfoEx, the same on
// both targets.
#include "platform/file_disposition.h"

#include "platform/file_attributes.h"
#include "platform/win_constants.h"

namespace pellary {
namespace {

// How Windows answers a disposition class or flag the file system does not know.
bool is_unsupported(const IoError& error) {
    return !error.has_own_text() && (error.code() == win::error_invalid_function ||
                                     error.code() == win::error_not_supported ||
                                     error.code() == win::error_invalid_parameter);
}

IoResult<void> set_attributes(const File& file, std::uint32_t attributes) {
    auto writer = reopen_file(file, win::file_write_attributes, win::file_share_all, 0);
    if (!writer) {
        return std::unexpected(writer.error());
    }
    // FILE_ATTRIBUTE_NORMAL stands for "none": 0 would leave them as they are.
    return set_file_basic_info(
        *writer, {.attributes = attributes != 0 ? attributes : win::file_attribute_normal});
}

IoResult<void> delete_clearing_readonly(const File& file) {
    auto information = get_file_information(file);
    if (!information) {
        return std::unexpected(information.error());
    }
    const std::uint32_t attributes = information->attributes;
    if ((attributes & win::file_attribute_readonly) == 0) {
        return set_disposition(file);
    }
    if (auto cleared = set_attributes(file, attributes & ~win::file_attribute_readonly); !cleared) {
        return cleared;
    }
    auto deleted = set_disposition(file);
    if (!deleted) {
        // The item stays: it keeps its read-only attribute as well.
        (void)set_attributes(file, attributes);
    }
    return deleted;
}

} // namespace

IoResult<void> delete_by_handle(const File& file) {
    auto deleted = set_disposition_ex(file, file_disposition_flag_delete |
                                                file_disposition_flag_ignore_readonly_attribute);
    if (deleted || !is_unsupported(deleted.error())) {
        return deleted;
    }
    return delete_clearing_readonly(file);
}

} // namespace pellary
