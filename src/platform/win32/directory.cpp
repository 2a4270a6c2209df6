/*
 * Lists a folder's entry names on Windows with FindFirstFileExW and FindNextFileW over the pattern
 * folder\*, dropping . and .. from the result.
 */
#include "platform/directory.h"

#include "platform/unique_handle.h"
#include "platform/win32/windows_headers.h"

namespace pellary {
namespace {

// A search handle fails as INVALID_HANDLE_VALUE and is closed with FindClose rather than
// CloseHandle, so it needs its own traits instead of OsHandle.
struct FindTraits {
    using Native = HANDLE;
    static Native invalid() { return INVALID_HANDLE_VALUE; }
    static bool is_valid(Native native) { return native != INVALID_HANDLE_VALUE; }
    static void close(Native native) { FindClose(native); }
};

} // namespace

IoResult<std::vector<std::u16string>> list_directory(const WinPath& folder) {
    const WinPath pattern = folder.join(u"*");
    WIN32_FIND_DATAW data{};
    UniqueHandle<FindTraits> find(
        FindFirstFileExW(reinterpret_cast<const wchar_t*>(pattern.units().c_str()), FindExInfoBasic,
                         &data, FindExSearchNameMatch, nullptr, 0));
    if (!find) {
        return std::unexpected(IoError::from_code(GetLastError(), "FindFirstFileExW"));
    }
    std::vector<std::u16string> names;
    do {
        std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
        if (name != u"." && name != u"..") {
            names.push_back(std::move(name));
        }
    } while (FindNextFileW(find.get(), &data));
    // FindNextFileW answering false means either the end or a failure. Only ERROR_NO_MORE_FILES is
    // the end.
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        return std::unexpected(IoError::from_code(GetLastError(), "FindNextFileW"));
    }
    return names;
}

} // namespace pellary
