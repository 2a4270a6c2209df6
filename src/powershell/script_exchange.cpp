/*
 * Builds the request text the program sends to a script, and reads the script's answer back.
 * request_json writes JSON itself through append_json, so object keys follow nlohmann's map order
 * and every string goes through append_json_string. parse_script_output scans standard output for
 * the first marker line and parses its JSON with parse_json_text; an error object is mapped
 * through error_of_line and error_of_code onto a VaultError. trim_white_space and
 * decode_utf8_lossy prepare the child's text: messages are trimmed of Unicode white space, and
 * bytes are made into UTF-8.
 */
#include "powershell/script_exchange.h"

#include "base/json_reading.h"
#include "base/json_text.h"
#include "platform/text.h"

#include <optional>

namespace pellary {
namespace {

// A recursive writer that rebuilds containers member by member, so that every key and nested
// string is escaped by append_json_string rather than by dump(). For example, {"b":1,"a":"x"}
// comes out as {"a":"x","b":1}.
void append_json(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        // nlohmann keeps object members in a std::map: ascending byte order.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            // std::exchange returns the old flag and clears it, so a comma is written before every
            // member but the first.
            if (!std::exchange(first, false)) {
                out.push_back(',');
            }
            append_json_string(out, key);
            out.push_back(':');
            append_json(out, member);
        }
        out.push_back('}');
        break;
    }
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!std::exchange(first, false)) {
                out.push_back(',');
            }
            append_json(out, element);
        }
        out.push_back(']');
        break;
    }
    case nlohmann::json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        break;
    // Numbers, booleans and null use nlohmann's own compact dump.
    default:
        out += value.dump();
    }
}

// Code points counted as white space: tab through carriage return, space, NEL, no-break space, and
// the listed Unicode space, line and paragraph separators.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Five codes map to kinds that carry no message, and invalid_response keeps its message. Any other
// code, "failed" and unknown ones alike, becomes Failed with the message.
VaultError error_of_code(const std::string& code, std::string message) {
    using Kind = VaultError::Kind;
    if (code == "unencrypted") {
        return VaultError(Kind::Unencrypted);
    }
    if (code == "suspended") {
        return VaultError(Kind::Suspended);
    }
    if (code == "bad_password") {
        return VaultError(Kind::BadPassword);
    }
    if (code == "invalid_password") {
        return VaultError(Kind::InvalidPassword);
    }
    if (code == "busy") {
        return VaultError(Kind::Busy);
    }
    if (code == "invalid_response") {
        return VaultError::invalid_response(std::move(message));
    }
    return VaultError::failed(std::move(message));
}

VaultError error_of_line(const nlohmann::json& value) {
    // These defaults stand when the value is not an object, or a field is missing or not a string.
    // For example, PELLARY_ERROR [1] gives Failed with an empty message.
    std::string code = "failed";
    std::string message;
    if (value.is_object()) {
        if (auto found = value.find("code"); found != value.end() && found->is_string()) {
            code = found->get<std::string>();
        }
        if (auto found = value.find("message"); found != value.end() && found->is_string()) {
            message = trim_white_space(found->get_ref<const std::string&>());
        }
    }
    return error_of_code(code, std::move(message));
}

// The first line of a text, without its line end.
std::string_view first_line(std::string_view text) {
    // With no line feed, find gives npos and substr keeps the whole text.
    std::string_view line = text.substr(0, text.find('\n'));
    // A carriage return is dropped only when a line feed followed it.
    if (line.size() < text.size() && line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

std::string request_json(const nlohmann::json& request) {
    std::string out;
    append_json(out, request);
    return out;
}

VaultResult<nlohmann::json> parse_script_output(std::string_view output,
                                                std::string_view error_output, ChildExit exit) {
    // at moves past each line feed, and a final line without one is still examined.
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        std::string_view line =
            output.substr(at, end == std::string_view::npos ? output.npos : end - at);
        at = end == std::string_view::npos ? output.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // A marker must start the line; a marker inside a line is ignored. Returning here means
        // that later marker lines never count.
        if (line.starts_with(result_marker)) {
            auto value = parse_json_text(line.substr(result_marker.size()));
            if (!value) {
                return std::unexpected(VaultError::invalid_response());
            }
            return std::move(*value);
        }
        if (line.starts_with(error_marker)) {
            auto value = parse_json_text(line.substr(error_marker.size()));
            if (!value) {
                return std::unexpected(VaultError::invalid_response());
            }
            return std::unexpected(error_of_line(*value));
        }
    }
    // For example, standard error "  Boom\r\nat x" with a nonzero exit trims to "Boom\r\nat x",
    // and first_line gives "Boom".
    const std::string_view error_text = trim_white_space(error_output);
    if (exit == ChildExit::Zero || error_text.empty()) {
        return std::unexpected(VaultError::invalid_response());
    }
    return std::unexpected(VaultError::failed(std::string(first_line(error_text))));
}

// next_code_point advances pos one code point at a time. begin keeps the start of the first
// non-space code point and end the end of the last, so " a b " gives "a b". An empty or all-space
// text leaves begin >= end and yields an empty view.
std::string_view trim_white_space(std::string_view utf8) {
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t start = pos;
        if (!is_white_space(next_code_point(utf8, pos))) {
            begin = std::min(begin, start);
            end = pos;
        }
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string_view{};
}

// Valid bytes are copied unchanged; only invalid input takes the round trip through UTF-16.
std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    return to_utf8_lossy(to_utf16(bytes));
}

} // namespace pellary
