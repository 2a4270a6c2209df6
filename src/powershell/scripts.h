// The PowerShell texts the program runs, compiled in: the error wrapper, the script prelude and
// one operation script per ScriptOp.
//
// Every run executes one composed text: the wrapper's "try {" line, the prelude, an empty line,
// the operation script, an empty line and the wrapper's catch part ending in "exit 0". The
// prelude imports the modules by full path, reads the request line and defines the functions
// the operation scripts share; the wrapper turns any error into one PELLARY_ERROR line and exit
// code 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellary {

// Names an operation script; the numbers are fixed.
enum class ScriptOp : std::uint8_t { Status = 0, Unlock = 1, Lock = 2, Format = 3 };

inline constexpr ScriptOp script_ops[] = {ScriptOp::Status, ScriptOp::Unlock, ScriptOp::Lock,
                                          ScriptOp::Format};

[[nodiscard]] std::string_view script_name(ScriptOp op);
[[nodiscard]] std::string_view script_prelude();
[[nodiscard]] std::string_view operation_script(ScriptOp op);
[[nodiscard]] std::string compose_script(ScriptOp op);

} // namespace pellary
