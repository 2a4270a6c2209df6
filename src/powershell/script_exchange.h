// What passes between the program and one script run.
//
// The program writes a request line (a compact JSON object, keys in ascending byte order, the
// program's own string escaping, then a line feed) and, for unlock and format, a password line.
// The script answers on standard output with one marker line: "PELLARY_RESULT " and a JSON
// value, or "PELLARY_ERROR " and an object {code, message}. Everything else it prints is
// ignored; the exit code and standard error matter only when no marker line was printed.
#pragma once

#include "model/vault_error.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pellary {

inline constexpr std::string_view result_marker = "PELLARY_RESULT ";
inline constexpr std::string_view error_marker = "PELLARY_ERROR ";

// The request as compact JSON: object keys in ascending byte order, strings escaped the
// program's way. No line feed.
[[nodiscard]] std::string request_json(const nlohmann::json& request);

enum class ChildExit { Zero, NonZero };

// The script's answer, from its complete standard output and standard error (valid UTF-8) and
// whether it exited with code zero. The first marker line decides; a malformed one answers
// InvalidResponse rather than letting a later line count.
[[nodiscard]] VaultResult<nlohmann::json>
parse_script_output(std::string_view output, std::string_view error_output, ChildExit exit);

// The text without the Unicode white space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);

// Bytes read from a child as text: invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

} // namespace pellary
