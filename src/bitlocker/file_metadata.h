// Whether the file system can tell anything about a path: the backend's test of "something
// stands there", with links followed.
#pragma once

#include "platform/win_path.h"

namespace pellary {

// True when the item at the path (a file or a folder, links followed) can be opened and its
// metadata read; false for any failure, whatever its kind.
[[nodiscard]] bool file_metadata_readable(const WinPath& path);

} // namespace pellary
