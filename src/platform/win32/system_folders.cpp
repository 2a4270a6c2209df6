// The known folders over the shell and the system-information calls; nothing is emulated.
#include "platform/system_folders.h"

#include "platform/win32/windows_headers.h"

#include <knownfolders.h>
#include <memory>
#include <shlobj.h>

namespace pellary {

IoResult<WinPath> roaming_app_data() {
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    // The shell's buffer is freed on every path, also after a failure.
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
    if (FAILED(result)) {
        return std::unexpected(
            IoError::from_code(static_cast<std::uint32_t>(result), "SHGetKnownFolderPath"));
    }
    return WinPath(std::u16string(reinterpret_cast<const char16_t*>(raw)));
}

const WinPath& windows_dir() {
    static const WinPath dir = [] {
        wchar_t buffer[MAX_PATH + 1];
        const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
        if (length == 0 || length > MAX_PATH) {
            return WinPath(u"C:\\Windows");
        }
        return WinPath(std::u16string(reinterpret_cast<const char16_t*>(buffer), length));
    }();
    return dir;
}

} // namespace pellary
