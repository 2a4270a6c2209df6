// The system's own messages over FormatMessageW; nothing is emulated. Inserts are left as they
// stand (FORMAT_MESSAGE_IGNORE_INSERTS, since the call has no arguments to give): the portable
// system_message fills them.
#include "platform/io_error.h"
#include "platform/text.h"
#include "platform/win32/windows_headers.h"

#include <string>

namespace pellary {

std::string system_message_template(std::uint32_t code) {
    // Codes derived from an NT status (bit 28 set) have their text in NTDLL's message table.
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    LPCVOID source = nullptr;
    DWORD lookup = code;
    if ((code & 0x10000000u) != 0) {
        if (HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL")) {
            flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
            source = ntdll;
            lookup = code & ~0x10000000u;
        }
    }
    wchar_t buffer[2048];
    const DWORD length = FormatMessageW(flags, source, lookup, 0, buffer, 2048, nullptr);
    if (length == 0) {
        const DWORD error = GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(error) + ")";
    }
    const std::u16string_view units(reinterpret_cast<const char16_t*>(buffer), length);
    if (!is_valid_utf16(units)) {
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    }
    return std::string(trim_message_end(to_utf8_lossy(units)));
}

} // namespace pellary
