// The process environment and the DLL search path, as start-up hardens them.
//
// windows: GetEnvironmentStringsW / FreeEnvironmentStringsW, SetEnvironmentVariableW and
// SetDefaultDllDirectories.
// linux: the process environment (environ), its UTF-8 names and values seen as UTF-16 text;
// setenv and unsetenv. The host has no DLL search path: hardening it does nothing.
#pragma once

#include "platform/io_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellary {

// The entries of the environment block ("NAME=value"), in block order.
[[nodiscard]] IoResult<std::vector<std::u16string>> environment_block();

// Sets a variable, or removes it when `value` is none.
[[nodiscard]] IoResult<void> set_environment_variable(std::u16string_view name,
                                                      std::optional<std::u16string_view> value);

inline constexpr std::uint32_t load_library_search_system32 = 0x800;

// SetDefaultDllDirectories: true when the search path was set.
bool set_default_dll_directories(std::uint32_t flags);

} // namespace pellary
