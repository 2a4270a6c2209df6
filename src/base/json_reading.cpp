#include "base/json_reading.h"

namespace pellary {

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    // A NUL can stand nowhere in a JSON text (not even raw inside a string), and the library
    // would read one as the end of the text, taking whatever follows it as absent.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // Strict parsing: after the value the library accepts only white space up to the end.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

} // namespace pellary
