// LoadLibraryExW of a DLL in the system directory by its full path, and GetProcAddress.
#include "platform/win32/system_library.h"

#include "platform/text.h"
#include "platform/win32/windows_headers.h"

#include <string>

namespace pellary {
namespace {

IoResult<std::wstring> system_directory(const char* operation) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const UINT count = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (count == 0) {
            return std::unexpected(IoError::from_code(GetLastError(), operation));
        }
        if (count < buffer.size()) {
            buffer.resize(count);
            return buffer;
        }
        buffer.resize(count); // too small: `count` is the size it needs
    }
}

} // namespace

void ModuleTraits::close(Native native) {
    const DWORD saved = GetLastError();
    FreeLibrary(static_cast<HMODULE>(native));
    SetLastError(saved);
}

IoResult<FoundFunction> find_system_function_address(std::u16string_view dll, const char* name) {
    auto path = system_directory(name);
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    path->push_back(L'\\');
    path->append(reinterpret_cast<const wchar_t*>(dll.data()), dll.size());
    // Full path, so no search; the flag (Windows 8+ and Wine) keeps its own imports in System32.
    Module module(LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module) {
        return std::unexpected(IoError::from_code(
            GetLastError(), name,
            to_utf8_lossy({reinterpret_cast<const char16_t*>(path->data()), path->size()})));
    }
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(module.get()), name);
    if (address == nullptr) {
        return std::unexpected(IoError::from_code(GetLastError(), name));
    }
    return FoundFunction{std::move(module), reinterpret_cast<void (*)()>(address)};
}

} // namespace pellary
