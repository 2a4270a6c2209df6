// Deleting an item through a handle that has held it open since it was checked, so that what
// goes is exactly what was checked, never something put at its path since.
//
// delete_by_handle marks the item for deletion with FileDispositionInfoEx (delete, ignoring the
// read-only attribute, without POSIX semantics): it goes when its last handle is closed. FAT,
// exFAT and network shares refuse that class or flag; there it falls back to FileDispositionInfo,
// clearing a read-only attribute first (and putting it back should the deletion still fail).
// A folder must be empty (error_dir_not_empty otherwise).
// windows: SetFileInformationByHandle. linux: the host cannot delete through a descriptor, so the
// item is unlinked from the folder the descriptor's path names, after checking that the entry
// there is still the descriptor's own file (same device and inode); between that check and the
// unlink another process could swap the entry, which no host call can exclude. The item goes at
// once rather than at the last close. A read-only item refuses FileDispositionInfo as on Windows.
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace pellary {

inline constexpr std::uint32_t file_disposition_flag_delete = 0x1;
inline constexpr std::uint32_t file_disposition_flag_posix_semantics = 0x2;
inline constexpr std::uint32_t file_disposition_flag_ignore_readonly_attribute = 0x10;

// SetFileInformationByHandle with FileDispositionInfoEx (21) and these flags.
[[nodiscard]] IoResult<void> set_disposition_ex(const File& file, std::uint32_t flags);
// SetFileInformationByHandle with FileDispositionInfo (4), DeleteFile true.
[[nodiscard]] IoResult<void> set_disposition(const File& file);

// The handle must have been opened with delete access.
[[nodiscard]] IoResult<void> delete_by_handle(const File& file);

} // namespace pellary
