/*
 * Reads a bridge message out of a mutable text buffer. The message is a JSON object with a string
 * "command" and an optional "args". InPlaceReader parses the buffer by recursive descent and
 * decodes strings in place, so their bytes are never copied to a second buffer; afterwards the
 * whole buffer is zeroed. `value` dispatches on the first character to object, array, string,
 * literal or number, and `document` allows only white space after the one value. Every value under
 * construction sits in a WipedOnDrop, so the strings of a value abandoned on failure, or replaced
 * by a repeated key, are wiped.
 */
#include "host/bridge_message.h"

#include "base/secret.h"
#include "host/call.h"
#include "platform/text.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace pellary::host {
namespace {

using json = nlohmann::json;

// A value under construction: its strings are zeroed when it is dropped, so a value that is
// abandoned half-read or replaced leaves nothing behind. A value moved on is null here.
struct WipedOnDrop {
    json value;
    WipedOnDrop() = default;
    // Copies are refused, so the strings of a value are never duplicated outside a holder that
    // wipes them.
    WipedOnDrop(const WipedOnDrop&) = delete;
    WipedOnDrop& operator=(const WipedOnDrop&) = delete;
    ~WipedOnDrop() { wipe_json(value); }
};

// Returns -1 for a character that is not a hex digit; hex_unit fails on it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Reads one JSON document in place. Every position written lies at or before the position read,
// since an escape is never shorter than the bytes it stands for.
class InPlaceReader {
public:
    // The reader keeps only the span, so the string views it returns point into the caller's
    // buffer, which must outlive them.
    explicit InPlaceReader(std::span<char> text) : text_(text) {}

    // The one value of the text, with nothing but white space around it.
    [[nodiscard]] bool document(json& out) {
        if (!value(out, 0)) {
            return false;
        }
        skip_space();
        return at_ == text_.size();
    }

private:
    // `depth` counts the containers that enclose the value. An object or array is entered only
    // while depth is below max_bridge_message_depth, so at most that many containers can nest; one
    // more fails the whole parse.
    [[nodiscard]] bool value(json& out, int depth) {
        skip_space();
        if (at_ == text_.size()) {
            return false;
        }
        switch (text_[at_]) {
        case '{':
            return depth < max_bridge_message_depth && object(out, depth + 1);
        case '[':
            return depth < max_bridge_message_depth && array(out, depth + 1);
        case '"': {
            const auto bytes = string();
            if (!bytes) {
                return false;
            }
            // Built once at its final size: no intermediate buffer holds the bytes.
            out = json(json::value_t::string);
            out.get_ref<std::string&>().assign(*bytes);
            return true;
        }
        case 't':
            return literal("true", out, json(true));
        case 'f':
            return literal("false", out, json(false));
        case 'n':
            return literal("null", out, json(nullptr));
        default:
            // Anything else is tried as a number; a stray character such as 'x' has no digits
            // there and fails.
            return number(out);
        }
    }

    // Each member value is parsed into its own WipedOnDrop before it is attached, so a failure
    // partway wipes it. The partly built `out` is wiped by the caller's holder.
    [[nodiscard]] bool object(json& out, int depth) {
        ++at_; // {
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        skip_space();
        if (take('}')) {
            return true;
        }
        for (;;) {
            skip_space();
            if (at_ == text_.size() || text_[at_] != '"') {
                return false;
            }
            const auto key = string();
            if (!key) {
                return false;
            }
            std::string name(*key);
            skip_space();
            if (!take(':')) {
                return false;
            }
            WipedOnDrop item;
            if (!value(item.value, depth)) {
                return false;
            }
            // A repeated key keeps the last value. Example: {"a":"x","a":"y"} gives a = "y", and
            // "x" is wiped before it is overwritten.
            if (auto found = members.find(name); found != members.end()) {
                wipe_json(found->second);
                found->second = std::move(item.value);
            } else {
                members.emplace(std::move(name), std::move(item.value));
            }
            skip_space();
            if (take('}')) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    // Built in the same way as an object: each item is held in a wiping holder until it is pushed.
    [[nodiscard]] bool array(json& out, int depth) {
        ++at_; // [
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_space();
        if (take(']')) {
            return true;
        }
        for (;;) {
            WipedOnDrop item;
            if (!value(item.value, depth)) {
                return false;
            }
            // Growing the array moves its values, whose strings stay where they are.
            items.push_back(std::move(item.value));
            skip_space();
            if (take(']')) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    // The string that starts at the opening quote, unescaped in place; its bytes in the buffer.
    [[nodiscard]] std::optional<std::string_view> string() {
        // The write position `written` falls behind `at_` by the bytes each escape saves, so
        // decoded bytes shift left over text that has already been read. The view returned covers
        // start..written and ignores the stale tail before the closing quote. Example: the four
        // source bytes a, \, n, b become the three bytes a, newline, b.
        ++at_; // "
        const std::size_t start = at_;
        std::size_t written = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                const std::string_view bytes(text_.data() + start, written - start);
                if (!is_valid_utf8(bytes)) {
                    return std::nullopt;
                }
                return bytes;
            }
            // JSON requires control characters below 0x20 to be escaped; a raw one fails.
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                text_[written++] = c;
                ++at_;
                continue;
            }
            if (!escape(written)) {
                return std::nullopt;
            }
        }
        // The text ended before a closing quote.
        return std::nullopt;
    }

    // One escape at the backslash, written at `written`.
    [[nodiscard]] bool escape(std::size_t& written) {
        ++at_; // backslash
        if (at_ == text_.size()) {
            return false;
        }
        const char kind = text_[at_++];
        char plain = 0;
        switch (kind) {
        case '"':
        case '\\':
        case '/':
            plain = kind;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            return unicode_escape(written);
        // Any other escape letter, such as \x, fails.
        default:
            return false;
        }
        text_[written++] = plain;
        return true;
    }

    // \uXXXX after its "u", with a second \uXXXX for a character beyond U+FFFF.
    [[nodiscard]] bool unicode_escape(std::size_t& written) {
        auto unit = hex_unit();
        if (!unit || is_low_surrogate(*unit)) {
            return false;
        }
        char32_t code_point = *unit;
        if (is_high_surrogate(*unit)) {
            if (!take('\\') || !take('u')) {
                return false;
            }
            auto low = hex_unit();
            if (!low || !is_low_surrogate(*low)) {
                return false;
            }
            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        encode_utf8(code_point, written);
        return true;
    }

    [[nodiscard]] std::optional<char32_t> hex_unit() {
        // Fails before reading when fewer than four characters remain; `at_` never exceeds the
        // size, so the subtraction cannot wrap.
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(text_[at_++]);
            if (digit < 0) {
                return std::nullopt;
            }
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return unit;
    }

    void encode_utf8(char32_t code_point, std::size_t& written) {
        auto put = [&](std::uint32_t byte) { text_[written++] = static_cast<char>(byte); };
        // Writes one to four bytes according to the size of the code point; a surrogate pair
        // yields at most 0x10FFFF, which fits in four. Example: U+00E9 becomes 0xC3 0xA9.
        if (code_point < 0x80) {
            put(code_point);
        } else if (code_point < 0x800) {
            put(0xC0 | (code_point >> 6));
            put(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            put(0xE0 | (code_point >> 12));
            put(0x80 | ((code_point >> 6) & 0x3F));
            put(0x80 | (code_point & 0x3F));
        } else {
            put(0xF0 | (code_point >> 18));
            put(0x80 | ((code_point >> 12) & 0x3F));
            put(0x80 | ((code_point >> 6) & 0x3F));
            put(0x80 | (code_point & 0x3F));
        }
    }

    // Compares at most word.size() characters, so a shorter remainder fails. Text like "trueX"
    // passes here and fails later, when the caller finds no separator or no end of document.
    [[nodiscard]] bool literal(std::string_view word, json& out, json value) {
        if (std::string_view(text_.data() + at_, text_.size() - at_).substr(0, word.size()) !=
            word) {
            return false;
        }
        at_ += word.size();
        out = std::move(value);
        return true;
    }

    // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
    [[nodiscard]] bool number(json& out) {
        // After a leading zero no digit is read, so "01" leaves "1" unread and the caller fails on
        // it.
        const std::size_t start = at_;
        const bool negative = take('-');
        if (take('0')) {
            // no further digit may follow a leading zero
        } else if (!digits()) {
            return false;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!digits()) {
                return false;
            }
        }
        // The exponent sign is optional: '+' or '-' is taken at most once.
        if (take('e') || take('E')) {
            whole = false;
            if (!take('+')) {
                (void)take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        // Whole negatives are read as int64_t and other whole numbers as uint64_t, so -5 and
        // 18446744073709551615 stay exact integers. A whole number out of range, such as 2^64,
        // fails from_chars and falls through to the double below.
        if (whole && negative) {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc()) {
                out = value;
                return true;
            }
        } else if (whole) {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc()) {
                out = value;
                return true;
            }
        }
        // A fraction, an exponent, or a whole number beyond 64 bits; beyond a double fails.
        double value = 0;
        if (std::from_chars(first, last, value).ec != std::errc()) {
            return false;
        }
        out = value;
        return true;
    }

    // Requires at least one digit, and reports whether any was read.
    [[nodiscard]] bool digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    [[nodiscard]] bool take(char wanted) {
        if (at_ < text_.size() && text_[at_] == wanted) {
            ++at_;
            return true;
        }
        return false;
    }

    // JSON white space is exactly these four characters.
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // The buffer being parsed and written over.
    std::span<char> text_;
    // The read position; it only moves forward.
    std::size_t at_ = 0;
};

} // namespace

// Returns nullopt for anything other than a valid JSON object with a string "command". A missing
// "args" becomes an empty object; a present one is moved as it stands, whatever its type.
std::optional<BridgeMessage> take_bridge_message(std::span<char> text) {
    std::optional<BridgeMessage> message;
    {
        WipedOnDrop document;
        if (InPlaceReader(text).document(document.value) && document.value.is_object()) {
            auto& members = document.value.get_ref<json::object_t&>();
            const auto command = members.find("command");
            if (command != members.end() && command->second.is_string()) {
                message.emplace();
                // Copied, not moved: the original is zeroed with the document.
                message->command = command->second.get_ref<const std::string&>();
                const auto arguments = members.find("args");
                message->arguments =
                    arguments != members.end() ? std::move(arguments->second) : json::object();
            }
        }
    }
    // The buffer still holds decoded strings and leftover bytes of the original text, so it is
    // zeroed whether or not parsing succeeded.
    secure_zero(text.data(), text.size());
    return message;
}

} // namespace pellary::host
