// The host side of the bridge on windows: which senders it answers, how a call is read from a
// web message, and the JSON messages that carry answers and events back to the page.
//
// Only messages from the page's own origin are read; the bridge script acts in the top frame
// only, and the runtime delivers the top frame's messages here. A call's text may carry a
// password: every copy of it the host makes is overwritten with zeros before it is freed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellary::host::win32 {

inline constexpr std::u16string_view page_origin = u"http://pellary.localhost/";

// True for an address of the page's own origin.
[[nodiscard]] bool is_page_uri(std::u16string_view uri);

struct BridgeRequest {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json arguments; // {} when the call gave none
};

// Whether a web message's text, given as every unit the runtime allocated for it, is the whole
// message: nothing but zeros follows the text's first NUL. A unit that is not zero there is
// part of a message that the NUL would cut short; zeros are slack of an allocation rounded up
// (the task allocator reports the size asked for, so the runtime's own rounding is all it can
// be) and carry nothing.
[[nodiscard]] bool is_whole_message(std::u16string_view allocation);

// Reads one call from a web message's text (UTF-8): the call's id in decimal, one blank, then
// the call as the host core's reader takes it ({"command": "...", "args": ...}); none for
// anything else. Overwrites the whole text with zeros, whatever it found, and the reader keeps
// no copy of it in a freed buffer.
[[nodiscard]] std::optional<BridgeRequest> take_bridge_request(std::span<char> text);

// The message's text as UTF-8, converted into storage reserved once, so that no growing buffer
// leaves a copy behind; the caller zeroes it after use.
[[nodiscard]] std::string message_text(std::u16string_view text);

// {"kind":"answer","id":n,"ok":true,"value":v} or {... "ok":false,"error":e}.
[[nodiscard]] std::string answer_message(std::uint64_t id, bool ok, std::string_view value_json);
// {"kind":"event","event":"...","payload":p}
[[nodiscard]] std::string event_message(std::string_view event, std::string_view payload_json);

} // namespace pellary::host::win32
