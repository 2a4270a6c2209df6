// Folder listings through FindFirstFileExW and FindNextFileW.
#include "platform/directory_listing.h"

#include "platform/text.h"
#include "platform/win32/windows_headers.h"

namespace pellary {
namespace {

// Copies the attributes and name of one found entry. The reparse tag is read from dwReserved0 only
// when the reparse-point attribute is set, so an entry without that attribute gets tag 0.
FindData from_native(const WIN32_FIND_DATAW& data) {
    FindData entry;
    entry.attributes = data.dwFileAttributes;
    entry.reparse_tag =
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
    entry.name = reinterpret_cast<const char16_t*>(data.cFileName);
    return entry;
}

// A path holding a NUL would reach Windows cut short, naming another item.
HANDLE find_first(const WinPath& pattern, WIN32_FIND_DATAW& data) {
    if (pattern.holds_nul()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileExW(reinterpret_cast<const wchar_t*>(pattern.units().c_str()),
                            FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
}

} // namespace

// Restores the last error after FindClose. A search closed on an error path then leaves in place
// the code the caller is about to read.
void FindHandleTraits::close(Native native) {
    const DWORD saved = GetLastError();
    FindClose(static_cast<HANDLE>(native));
    SetLastError(saved);
}

IoResult<DirectoryListing> DirectoryListing::open(const WinPath& folder) {
    WIN32_FIND_DATAW data;
    // The pattern is the folder joined with "*", which matches every entry in it.
    HANDLE handle = find_first(folder.join(u"*"), data);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(IoError::from_code(GetLastError(), "FindFirstFileExW"));
    }
    DirectoryListing listing;
    listing.handle_.reset(handle);
    // FindFirstFileExW already returns the first entry. It is kept in pending_ so the first next()
    // call can hand it out before any FindNextFileW.
    listing.pending_ = from_native(data);
    return listing;
}

IoResult<std::optional<FindData>> DirectoryListing::next() {
    if (pending_) {
        // Empties pending_ as it hands the entry out, so each later call goes to FindNextFileW.
        return std::exchange(pending_, std::nullopt);
    }
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(static_cast<HANDLE>(handle_.get()), &data)) {
        const DWORD error = GetLastError();
        // The end of the listing is an empty optional, not an error.
        if (error == ERROR_NO_MORE_FILES) {
            return std::optional<FindData>();
        }
        return std::unexpected(IoError::from_code(error, "FindNextFileW"));
    }
    return from_native(data);
}

IoResult<void> check_windows_name(const WinPath& folder, std::u16string_view name) {
    if (windows_can_hold(name)) {
        return {};
    }
    std::u16string shown = folder.units();
    // A backslash goes between folder and name only when the folder doesn't already end in a
    // separator: "C:\a" with "b" shows "C:\a\b", and "C:\" with "b" shows "C:\b".
    if (!shown.empty() && !shown.ends_with(u'\\') && !shown.ends_with(u'/')) {
        shown.push_back(u'\\');
    }
    return std::unexpected(unholdable_name_error(to_utf8_lossy(shown.append(name))));
}

IoResult<FindData> find_entry(const WinPath& path) {
    WIN32_FIND_DATAW data;
    HANDLE handle = find_first(path, data);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(IoError::from_code(GetLastError(), "FindFirstFileExW"));
    }
    // Only the first match is needed, so the search handle is closed at once.
    FindClose(handle);
    return from_native(data);
}

} // namespace pellary
