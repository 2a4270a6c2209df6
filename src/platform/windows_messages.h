// Windows's own English texts of the system error codes the program and its stand-ins meet,
// for where Windows's message table is not there to ask: on linux, and in the simulator, which
// speaks for Windows also under Wine (whose table words some messages differently).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellary {

// The text Windows gives the code, without its line end; std::nullopt for a code not in the table.
[[nodiscard]] std::optional<std::string_view> windows_message(std::uint32_t code);

} // namespace pellary
