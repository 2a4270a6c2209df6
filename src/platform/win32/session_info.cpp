// WTSQuerySessionInformationW for the current session (found in WTSAPI32.dll at the moment of
// use) and GetCurrentProcessId, as thin wrappers.
#include "platform/session_info.h"

#include "platform/text.h"
#include "platform/win32/system_library.h"
#include "platform/win32/windows_headers.h"

#include <wtsapi32.h>

namespace pellary {

// Both functions are looked up on every call. A missing DLL or export, a failed query and an empty
// answer all give nullopt.
std::optional<std::string> query_session_info(SessionInfo what) {
    const auto query = SystemFunction<decltype(WTSQuerySessionInformationW)>::find(
        u"WTSAPI32.dll", "WTSQuerySessionInformationW");
    const auto free_memory =
        SystemFunction<decltype(WTSFreeMemory)>::find(u"WTSAPI32.dll", "WTSFreeMemory");
    if (!query || !free_memory) {
        return std::nullopt;
    }
    // Any value other than UserName asks for the domain name.
    const WTS_INFO_CLASS info_class = what == SessionInfo::UserName ? WTSUserName : WTSDomainName;
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!(*query)(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, info_class, &buffer, &bytes) ||
        buffer == nullptr) {
        return std::nullopt;
    }
    // The count includes the terminating NUL.
    std::u16string units;
    // bytes counts bytes of UTF-16 including the NUL. For example, 12 bytes gives 6 units, and 5
    // are kept. Under 2 bytes leaves units empty, so nullopt is returned.
    if (bytes >= 2) {
        units.assign(reinterpret_cast<const char16_t*>(buffer), bytes / 2 - 1);
    }
    (*free_memory)(buffer);
    // Strips any NULs that remain inside the counted length, so an answer made only of NULs also
    // ends as nullopt.
    while (!units.empty() && units.back() == u'\0') {
        units.pop_back();
    }
    if (units.empty()) {
        return std::nullopt;
    }
    return to_utf8_lossy(units);
}

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

} // namespace pellary
