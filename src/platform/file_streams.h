// The named data streams of a file: data other programs keep beside its main stream, such as
// the Zone.Identifier mark of a download.
//
// copy_named_streams gives the destination every named stream of the source, byte for byte,
// before the caller flushes and closes it. An existing stream of that name at the destination
// fails the copy. A file system without named streams has none to copy (success).
// windows: FindFirstStreamW and FindNextStreamW on the source's path; each stream is opened as
// "path:name:$DATA" and copied with the copy loop.
// linux: the host has no named streams; they are kept in extended attributes named
// "user.pellary.stream." and the stream's name, and copied through the two open descriptors.
// The host file system limits their size (ext4: about 4 KiB for all of a file's attributes).
#pragma once

#include "platform/files.h"
#include "platform/win_path.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellary {

[[nodiscard]] IoResult<void> copy_named_streams(const File& source, const WinPath& source_path,
                                                const File& destination,
                                                const WinPath& destination_path);

// The names of a file's named streams (":name:$DATA"), for checking a copy.
[[nodiscard]] IoResult<std::vector<std::u16string>> named_streams(const WinPath& path);

// Writes one named stream (name without colons), replacing it: how a test gives a file one.
[[nodiscard]] IoResult<void> write_named_stream(const WinPath& path, std::u16string_view name,
                                                std::string_view content);
[[nodiscard]] IoResult<std::string> read_named_stream(const WinPath& path,
                                                      std::u16string_view name);

} // namespace pellary
