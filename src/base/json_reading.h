// Reading a text that must be exactly one JSON value: white space (blank, tab, line feed,
// carriage return) may stand before and after it, nothing else. The library underneath stops
// at a NUL byte as if the text ended there and skips a leading byte-order mark; neither is
// JSON white space, so both make the text unreadable here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace pellary {

// The value, or none when the text is not one JSON value with only white space around it.
[[nodiscard]] std::optional<nlohmann::json> parse_json_text(std::string_view text);

} // namespace pellary
