// What Windows keeps of a file that the host has no place for, kept in extended attributes:
// the read-only and hidden attributes, the creation time and the named data streams.
// Symbolic links carry none (the host refuses user attributes on links).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace pellary::posix {

inline constexpr const char* attributes_name = "user.pellary.attributes";
inline constexpr const char* creation_time_name = "user.pellary.creation_time";
// A named stream ":s:$DATA" is the attribute "user.pellary.stream.s".
inline constexpr std::string_view stream_prefix = "user.pellary.stream.";

// The attribute bits the host keeps only here (read-only, hidden).
inline constexpr std::uint32_t stored_attribute_mask = 0x1 | 0x2;

// The stored bits of an open descriptor or a path (links not followed); 0 when none are stored.
[[nodiscard]] std::uint32_t stored_attributes(int fd);
[[nodiscard]] std::uint32_t stored_attributes_at(const std::string& host_path);
[[nodiscard]] std::optional<std::uint64_t> stored_creation_time(int fd);

// fsetxattr; for a descriptor opened with O_PATH (a handle without data access) the same write
// through its /proc/self/fd link. 0 or -1 with errno, as fsetxattr.
int write_attribute(int fd, const char* name, std::string_view value, int flags = 0);

// The reparse tag of a host entry as Windows would show it: a symbolic link's, and for a socket,
// named pipe or device node the tag of such an item on a Windows volume; 0 for files and folders.
[[nodiscard]] std::uint32_t reparse_tag_of(mode_t mode);

// The Win32 attributes of a host entry: the kind from its mode, the stored bits beside it.
[[nodiscard]] std::uint32_t attributes_of(const struct stat& info, bool link_to_folder,
                                          std::uint32_t stored);

// The host path behind a descriptor (/proc/self/fd), empty when it cannot be read.
[[nodiscard]] std::string descriptor_path(int fd);

} // namespace pellary::posix
