/*
 * Reads and changes the current process's environment and sets the default DLL search directories
 * through their Win32 functions. environment_block copies the whole system block into separate
 * strings before freeing it. set_environment_variable removes a variable when it is given no
 * value.
 */
#include "platform/environment.h"

#include "platform/win32/windows_headers.h"

namespace pellary {

IoResult<std::vector<std::u16string>> environment_block() {
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return std::unexpected(IoError::from_code(GetLastError(), "GetEnvironmentStringsW"));
    }
    std::vector<std::u16string> entries;
    // The block is a run of NUL-ended "name=value" strings closed by an empty one. "A=1\0B=2\0\0"
    // gives two entries, and each step moves 4 units past a string and its NUL.
    for (const wchar_t* entry = block; *entry != L'\0';) {
        std::u16string text(reinterpret_cast<const char16_t*>(entry));
        entry += text.size() + 1;
        entries.push_back(std::move(text));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

IoResult<void> set_environment_variable(std::u16string_view name,
                                        std::optional<std::u16string_view> value) {
    const std::u16string name_text(name);
    std::u16string value_text;
    if (value) {
        value_text = *value;
    }
    // A null value pointer makes SetEnvironmentVariableW delete the variable. An empty string that
    // is present sets the variable to empty instead.
    if (!SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name_text.c_str()),
                                 value ? reinterpret_cast<const wchar_t*>(value_text.c_str())
                                       : nullptr)) {
        return std::unexpected(IoError::from_code(GetLastError(), "SetEnvironmentVariableW"));
    }
    return {};
}

bool set_default_dll_directories(std::uint32_t flags) {
    return SetDefaultDllDirectories(flags) != 0;
}

} // namespace pellary
