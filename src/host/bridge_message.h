// A call from the page as the bridge posts it: the JSON text {"command": name, "args": value}.
// Both window hosts read their messages with it.
//
// A call can carry a password (unlock, create_vault), and a general JSON parser leaves pieces of
// it in freed buffers of its own. This reader keeps every byte where it can be zeroed: strings
// are unescaped in place in the message buffer and copied once into their final value, numbers
// and literals are read where they stand, and the whole buffer is overwritten with zeros before
// the reader returns, whatever it found. What it yields is wiped by its owner: the Call that
// takes the arguments zeroes their strings (Call::wipe_arguments). A value that a later
// duplicate key replaces is zeroed before it is dropped. Object keys are names, never secrets,
// and are not zeroed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace pellary::host {

struct BridgeMessage {
    std::string command;
    nlohmann::json arguments; // an empty object when the message has no "args"
};

// Objects and arrays nest at most this deep in a message; the page's calls are flat.
inline constexpr int max_bridge_message_depth = 64;

// Reads `text`, the message as UTF-8, and overwrites all of it with zeros. None (a malformed
// call) unless it is one JSON object, with only white space around it, whose "command" is a
// string. JSON as the standard has it: strings valid UTF-8 without raw control characters, \u
// escapes in pairs for characters beyond U+FFFF, numbers that fit a double. A non-negative whole
// number becomes an unsigned integer, a negative one a signed integer, either when it fits 64
// bits, and anything else a double; of duplicate keys the last one counts.
[[nodiscard]] std::optional<BridgeMessage> take_bridge_message(std::span<char> text);

} // namespace pellary::host
