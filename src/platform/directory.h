// The names in a folder.
//
// windows: FindFirstFileExW / FindNextFileW / FindClose over "folder\*".
// linux: the folder's host entries through the prefix; names that are not UTF-8 map lossily.
// Neither target lists "." or "..".
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <string>
#include <vector>

namespace pellary {

[[nodiscard]] IoResult<std::vector<std::u16string>> list_directory(const WinPath& folder);

} // namespace pellary
