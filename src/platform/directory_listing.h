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
// posix/prefix.h) fails with the refusal of unholdable_name_error.
//
// check_windows_name refuses with the same text a name that Windows cannot hold
// (windows_can_hold) but the linux host can, as can an NTFS volume written past the Win32 names:
// moved as it is, it would name a device or another item on Windows.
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

// The refusal of an item whose name Windows cannot hold, by its path as the host names it:
// error_invalid_name with the text "\"<host path>\" has a name that Windows cannot hold.".
[[nodiscard]] IoError unholdable_name_error(std::string_view host_path);

// Refuses the entry `name` of `folder` with unholdable_name_error when Windows cannot hold its
// name. Its host path is, on windows, the folder's path, a backslash and the name; on linux the
// folder's real host path (not the way through the prefix's drive links; for a folder not made
// yet, that of the nearest one that exists and the rest), a slash and the name.
[[nodiscard]] IoResult<void> check_windows_name(const WinPath& folder, std::u16string_view name);

} // namespace pellary
