// The program's own JSON writing: compact, members in the order written, strings escaped with
// only what JSON requires (quote, backslash, characters below U+0020) and everything else kept
// as its UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace pellary {

void append_json_string(std::string& out, std::string_view utf8);

[[nodiscard]] inline std::string json_string(std::string_view utf8) {
    std::string out;
    append_json_string(out, utf8);
    return out;
}

} // namespace pellary
