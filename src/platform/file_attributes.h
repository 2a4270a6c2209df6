// Changing an open file's attributes and times (SetFileInformationByHandle with FileBasicInfo),
// and a second handle on an open file with other rights (ReOpenFile), for when the first one
// may not write attributes.
//
// windows: thin wrappers. linux: the host has no attribute bits, so read-only and hidden are kept
// beside the file (see posix/stored_attributes.h), and clearing read-only also makes the host
// file writable; a reopened descriptor comes from /proc/self/fd and is not counted in the
// share-mode emulation (it only ever writes attributes).
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace pellary {

// Setting FILE_BASIC_INFO (platform/files.h): a time of 0 and attributes of 0 leave that value
// as it is; FILE_ATTRIBUTE_NORMAL clears every attribute.
[[nodiscard]] IoResult<void> set_file_basic_info(const File& file, const FileBasicInfo& info);

[[nodiscard]] IoResult<File> reopen_file(const File& file, std::uint32_t desired_access,
                                         std::uint32_t share_mode, std::uint32_t flags);

} // namespace pellary
