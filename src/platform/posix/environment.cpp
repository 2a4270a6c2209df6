#include "platform/environment.h"

#include "platform/posix/errno_map.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>

extern char** environ; // NOLINT: the process environment has no header of its own

namespace pellary {

IoResult<std::vector<std::u16string>> environment_block() {
    std::vector<std::u16string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.push_back(to_utf16(*entry));
    }
    return entries;
}

IoResult<void> set_environment_variable(std::u16string_view name,
                                        std::optional<std::u16string_view> value) {
    const std::string name_text = to_utf8_lossy(name);
    const int result = value ? ::setenv(name_text.c_str(), to_utf8_lossy(*value).c_str(), 1)
                             : ::unsetenv(name_text.c_str());
    if (result != 0) {
        return std::unexpected(
            IoError::from_code(posix::win_code_from_errno(errno), "SetEnvironmentVariableW"));
    }
    return {};
}

// The host loads libraries by its own rules; there is no per-process search path to narrow.
bool set_default_dll_directories(std::uint32_t) {
    return true;
}

} // namespace pellary
