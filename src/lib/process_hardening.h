// The first steps of start-up, before any thread, web view or PowerShell is started: DLLs
// are sought in System32 only, the variables that could steer the web-view runtime, the
// framework's web engine or a .NET run-time are removed, and "SystemRoot" and "windir" are
// pinned to the Windows directory.
#pragma once

#include "host/framework.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellary {

inline constexpr std::array<std::u16string_view, 5> scrubbed_env_prefixes = {
    u"WEBVIEW2_", u"COR_", u"CORECLR_", u"COMPLUS_", u"DOTNET_"};

// The name when the variable must be removed: its name, with only a to z upper-cased, begins
// with one of the five prefixes, or with one of the engine's unless it is the engine's kept
// variable. A name that is not valid UTF-16 always stays.
[[nodiscard]] std::optional<std::u16string>
scrubbed_variable_name(std::u16string_view name, std::u16string_view value,
                       const host::EngineVariables& engine = {});

// Name and value of one environment block entry: the name ends at the first "=" after its first
// character (per-drive entries such as "=C:=C:\x" have names that begin with "="); none when
// there is no such "=".
[[nodiscard]] std::optional<std::pair<std::u16string_view, std::u16string_view>>
split_environment_entry(std::u16string_view entry);

void harden_dll_search();

// Each failure is fatal to start-up; the error is the message to print.
[[nodiscard]] std::expected<void, std::string>
scrub_environment(const host::EngineVariables& engine = {});
[[nodiscard]] std::expected<void, std::string> pin_windows_dir_variables();

} // namespace pellary
