// SetFileTime with the three times of a file.
#include "platform/file_times.h"

#include "platform/win32/windows_headers.h"

namespace pellary {
namespace {

FILETIME filetime_of(std::uint64_t value) {
    // Splits the 64-bit count into the two DWORD halves that FILETIME holds: 0x0000000100000002
    // gives low 2 and high 1.
    return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

} // namespace

IoResult<void> set_file_time(const File& file, std::uint64_t creation, std::uint64_t last_access,
                             std::uint64_t last_write) {
    // The shared check runs before any system call, and its error is returned unchanged.
    if (auto checked = detail::check_file_times(creation, last_access, last_write); !checked) {
        return checked;
    }
    const FILETIME times[] = {filetime_of(creation), filetime_of(last_access),
                              filetime_of(last_write)};
    // The array order follows SetFileTime's parameters: creation, then last access, then last
    // write.
    if (!SetFileTime(static_cast<HANDLE>(file.get()), &times[0], &times[1], &times[2])) {
        return std::unexpected(IoError::from_code(GetLastError(), "SetFileTime"));
    }
    return {};
}

} // namespace pellary
