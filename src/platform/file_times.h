// SetFileTime: giving an open file its creation, last-access and last-write times.
//
// Times are FILETIME values (100-nanosecond intervals since 1601-01-01). Windows reads a time of
// 0 as "leave unchanged" and one with all 64 bits set as "stop updating", so both are refused
// before the call with an error of the program's own ("cannot set file timestamp to 0", "cannot
// set file timestamp to 0xFFFF_FFFF_FFFF_FFFF") rather than silently doing something else.
// windows: SetFileTime. linux: futimens for the last-access and last-write times; the host keeps
// no creation time, so it is kept beside the file (see posix/stored_attributes.h) and read back
// by get_file_information.
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace pellary {

[[nodiscard]] IoResult<void> set_file_time(const File& file, std::uint64_t creation,
                                           std::uint64_t last_access, std::uint64_t last_write);

namespace detail {
// The refusal of the first time SetFileTime would misread, or nothing.
[[nodiscard]] IoResult<void> check_file_times(std::uint64_t creation, std::uint64_t last_access,
                                              std::uint64_t last_write);
} // namespace detail

} // namespace pellary
