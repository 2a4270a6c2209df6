// The known folders over the shell and the system-information calls; nothing is emulated.
#include "platform/system_folders.h"

#include "platform/win32/windows_headers.h"

#include <knownfolders.h>
#include <memory>
#include <shlobj.h>

namespace pellary {

namespace {

IoResult<WinPath> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    // The shell's buffer is freed on every path, also after a failure.
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
    if (FAILED(result)) {
        return std::unexpected(
            IoError::from_code(static_cast<std::uint32_t>(result), "SHGetKnownFolderPath"));
    }
    if (raw == nullptr) {
        return std::unexpected(IoError::from_code(ERROR_PATH_NOT_FOUND, "SHGetKnownFolderPath"));
    }
    return WinPath(std::u16string(reinterpret_cast<const char16_t*>(raw)));
}

} // namespace

IoResult<WinPath> roaming_app_data() {
    return known_folder(FOLDERID_RoamingAppData);
}

IoResult<WinPath> local_app_data() {
    return known_folder(FOLDERID_LocalAppData);
}

IoResult<WinPath> program_files_x86() {
    return known_folder(FOLDERID_ProgramFilesX86);
}

WinPath windows_dir() {
    // The shared system directory, also on a terminal server; the environment is not asked.
    static const WinPath dir = [] {
        std::u16string buffer(windows_dir_buffer_units, u'\0');
        const UINT count = GetSystemWindowsDirectoryW(reinterpret_cast<wchar_t*>(buffer.data()),
                                                      windows_dir_buffer_units);
        return windows_dir_from_lookup(buffer, count);
    }();
    return dir;
}

} // namespace pellary
