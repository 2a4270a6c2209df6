// A folder's entries and a single directory entry, as FindFirstFileExW and FindNextFileW give
// them.
//
// A listing answers the entries in the order the system gives them, "." and ".." included (the
// caller skips them), then std::nullopt at the end. Each entry carries its name, its attributes
// and, for a reparse point, its tag. Failures carry the Win32 code of the call.
// windows: FindFirstFileExW (basic information, large fetch) and FindNextFileW.
// linux: opendir and readdir; each entry is looked at without following a link, so a link reads
// as a reparse point with the symbolic-link tag (a socket, named pipe or device node with the tag
// Windows shows for such an item), with the read-only and hidden attributes kept beside the file
// (see posix/stored_attributes.h). An entry whose host name has no Windows name (see
// posix/prefix.h) fails, with error_invalid_name and the text "\"<host path>\" has a name that
// Windows cannot hold.".
#pragma once

#include "platform/io_error.h"
#include "platform/unique_handle.h"
#include "platform/win_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pellary {

struct FindData {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0; // only for a reparse point
    std::u16string name;
};

// A find handle closes with FindClose (closedir on linux), not as an OsHandle does.
struct FindHandleTraits {
    using Native = void*;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) {
        return native != nullptr && native != reinterpret_cast<void*>(-1);
    }
    static void close(Native native);
};

class DirectoryListing {
public:
    // FindFirstFileExW of the folder joined with "*".
    [[nodiscard]] static IoResult<DirectoryListing> open(const WinPath& folder);
    // The next entry, or std::nullopt once the listing is done.
    [[nodiscard]] IoResult<std::optional<FindData>> next();

private:
    DirectoryListing() = default;
    UniqueHandle<FindHandleTraits> handle_;
    std::optional<FindData> pending_; // the entry FindFirstFileExW answered with
    std::string folder_;              // linux: the host folder
};

// The directory entry of one path (FindFirstFileExW without a wildcard): how it reads even when
// it cannot be opened.
[[nodiscard]] IoResult<FindData> find_entry(const WinPath& path);

// True for the entries "." and "..".
[[nodiscard]] bool is_dot_entry(const std::u16string& name);

} // namespace pellary
