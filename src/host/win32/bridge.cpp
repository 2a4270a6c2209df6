/*
 * Web-message bridge helpers: they check a sender's address and whether a message arrived whole,
 * parse an id-prefixed call out of UTF-8 text while zeroing that text, convert UTF-16 message text
 * to UTF-8, and build the answer and event JSON envelopes sent back to the page.
 */
#include "host/win32/bridge.h"

#include "base/json_text.h"
#include "base/secret.h"
#include "host/bridge_message.h"
#include "platform/text.h"

namespace pellary::host::win32 {

bool is_page_uri(std::u16string_view uri) {
    return uri.starts_with(page_origin);
}

bool is_whole_message(std::u16string_view allocation) {
    const std::size_t end = allocation.find(u'\0');
    // E.g. units a, b, NUL, NUL pass; units a, b, NUL, c fail; and units containing no NUL at all
    // fail.
    return end != std::u16string_view::npos &&
           allocation.find_first_not_of(u'\0', end) == std::u16string_view::npos;
}

std::optional<BridgeRequest> take_bridge_request(std::span<char> text) {
    std::optional<BridgeRequest> request;
    // At most 19 digits: every such id fits 64 bits.
    std::size_t digits = 0;
    std::uint64_t id = 0;
    // The cap stops before a twentieth digit: nineteen nines is below 2^64, so id never wraps. For
    // example, text "42 {...}" gives id 42 and digits 2.
    while (digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9') {
        id = id * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    // No leading digits, more than 19 of them (text[19] is then a digit), or no blank after them
    // all leave the request empty.
    if (digits > 0 && digits < text.size() && text[digits] == ' ') {
        if (auto call = take_bridge_message(text.subspan(digits + 1))) {
            request = BridgeRequest{id, std::move(call->command), std::move(call->arguments)};
        }
    }
    // Zeroed on every path, after the reader has used its subspan, so a rejected call leaves no
    // text behind either.
    secure_zero(text.data(), text.size());
    return request;
}

std::string message_text(std::u16string_view units) {
    std::string text;
    // Each UTF-16 unit becomes at most three bytes (a pair of them four).
    text.reserve(units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        // A high surrogate followed by a low one combines into one code point, e.g. D83D DE00
        // gives 0x1F600; any unpaired surrogate becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        append_utf8(text, unit);
    }
    return text;
}

std::string answer_message(std::uint64_t id, bool ok, std::string_view value_json) {
    std::string message = R"({"kind":"answer","id":)" + std::to_string(id) +
                          (ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
    message += value_json;
    message += '}';
    return message;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string message = R"({"kind":"event","event":)" + json_string(event) + R"(,"payload":)";
    message += payload_json;
    message += '}';
    return message;
}

} // namespace pellary::host::win32
