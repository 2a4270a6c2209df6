/*
 * Probes a path by opening it for attribute reads only, sharing all access, and asking for its
 * file information; a failure at either step gives false.
 */
#include "bitlocker/file_metadata.h"

#include "platform/files.h"
#include "platform/win_constants.h"

namespace pellary {

bool file_metadata_readable(const WinPath& path) {
    auto file = create_file(path, win::file_read_attributes, win::file_share_all,
                            win::open_existing, win::file_flag_backup_semantics);
    return file && get_file_information(*file).has_value();
}

} // namespace pellary
