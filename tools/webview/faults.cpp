// The stand-in runtime's fault switch, in a library of its own beside the client library: the
// real runtime's client library, too, imports libraries from its own folder, and the host's
// loader must find them there and nowhere else.
#include "platform/win32/windows_headers.h"

#include <string>
#include <string_view>

// True when PELLARY_WEBVIEW_FAIL names `step` ("environment", "controller").
extern "C" __declspec(dllexport) bool stand_in_failing(const char* step) {
    wchar_t value[64] = {};
    const DWORD length = GetEnvironmentVariableW(L"PELLARY_WEBVIEW_FAIL", value, 64);
    if (length == 0 || length >= 64) {
        return false;
    }
    const std::string_view asked(step);
    return std::wstring_view(value, length) == std::wstring(asked.begin(), asked.end());
}
