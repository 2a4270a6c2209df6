#include "host/win32/bridge.h"

#include "base/json_text.h"
#include "base/secret.h"
#include "host/call.h"
#include "platform/text.h"

namespace pellary::host::win32 {

bool is_page_uri(std::u16string_view uri) {
    return uri.starts_with(page_origin);
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view json) {
    nlohmann::json message = nlohmann::json::parse(json, nullptr, false);
    std::optional<BridgeRequest> request;
    if (message.is_object()) {
        const auto id = message.find("id");
        const auto command = message.find("command");
        const auto arguments = message.find("args");
        if (id != message.end() && id->is_number_integer() && command != message.end() &&
            command->is_string() && (arguments == message.end() || arguments->is_object())) {
            request = BridgeRequest{id->get<std::int64_t>(), command->get<std::string>(),
                                    arguments == message.end() ? nlohmann::json::object()
                                                               : std::move(*arguments)};
        }
    }
    wipe_json(message);
    return request;
}

std::string message_text(std::u16string_view json) {
    std::string text;
    // Each UTF-16 unit becomes at most three bytes (a pair of them four).
    text.reserve(json.size() * 3);
    for (std::size_t i = 0; i < json.size(); ++i) {
        char32_t unit = json[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < json.size() && json[i + 1] >= 0xDC00 &&
            json[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (json[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        append_utf8(text, unit);
    }
    return text;
}

std::string answer_message(std::int64_t id, bool ok, std::string_view value_json) {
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
