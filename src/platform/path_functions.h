// One way to compare a path the user chose with a path Windows reports back, and one way to
// open a file or folder without following a link or junction at the place the user chose.
//
// All of these keep no state and may run on any thread. Comparisons work on a path's UTF-16
// units, by the rule Windows compares names with (name_case.h). open_without_links answers an open
// handle the caller owns, or an IoError: either the operating system's, with its code, or a refusal
// of its own (is_link_refusal()) whose text names the path and the reason.
#pragma once

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/win_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellary {

// "\\?\UNC\srv\share" becomes "\\srv\share" and "\\?\C:\x" becomes "C:\x"; anything else stays.
[[nodiscard]] WinPath strip_verbatim_prefix(const WinPath& path);

// Where an existing path really leads, every link followed, without the verbatim prefix; the
// error when nothing can be opened there or its final path cannot be read.
[[nodiscard]] IoResult<WinPath> resolve_final_path(const WinPath& path);
// The same, absent on any failure.
[[nodiscard]] std::optional<WinPath> real_location(const WinPath& path);

// The absolute, resolved form of a chosen path: an existing item's real location (links and
// junctions resolved, names in their stored case), a new item's resolved folder plus its name,
// else the absolute path unchanged. Never fails.
[[nodiscard]] WinPath normalize_path(const WinPath& path);

// The comparison key of a path: its units with slashes as backslashes, by the name rule of
// name_case.h (two paths are the same ignoring case when their keys are equal).
[[nodiscard]] std::u16string path_key(const WinPath& path);

// True when the two paths are equal ignoring case by that rule (slashes and trailing separators
// count).
[[nodiscard]] bool same_path(const WinPath& a, const WinPath& b);

// True when the file name's extension is "vhdx" in any case (only ASCII letters upper-case to
// its letters).
[[nodiscard]] bool has_vhdx_extension(const WinPath& path);

enum class OpenKind : std::uint8_t {
    File = 0,       // others may only read
    SharedFile = 1, // others may read and write
    Directory = 2,  // a folder; others may read and write
};

enum class DeleteAccess { No, Yes };

[[nodiscard]] IoResult<File> open_without_links(const WinPath& path,
                                                const std::optional<WinPath>& expected,
                                                OpenKind kind, DeleteAccess delete_access);

// The refusal: "\"<path>\" <reason>.", access denied, marked as a link refusal.
[[nodiscard]] IoError link_check_error(const WinPath& path, std::string_view reason);

namespace link_reasons {
inline constexpr std::string_view is_link = "is a symbolic link or junction";
inline constexpr std::string_view changed = "changed while it was being moved";
inline constexpr std::string_view reached_through_link = "is reached through a link or junction";
} // namespace link_reasons

// The final path of an open handle (GetFinalPathNameByHandleW, the buffer grown as needed), or
// std::nullopt when it cannot be read.
[[nodiscard]] std::optional<WinPath> final_path_of(const File& file);

} // namespace pellary
