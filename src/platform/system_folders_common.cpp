/*
 * Chooses the Windows directory from a lookup's result, falling back to C:\Windows for any count
 * out of range.
 */
#include "platform/system_folders.h"

namespace pellary {

WinPath windows_dir_from_lookup(std::u16string_view buffer, std::uint32_t count) {
    if (count == 0 || count >= windows_dir_buffer_units || count > buffer.size()) {
        return WinPath(u"C:\\Windows");
    }
    return WinPath(std::u16string(buffer.substr(0, count)));
}

} // namespace pellary
