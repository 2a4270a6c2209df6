/*
 * Answers the page's event listen and unlisten commands. run first checks the command against the
 * configuration's local capabilities for the window label. It then validates the arguments and
 * records or drops a handler id under the event name in listened_, which listens_to reads to
 * decide delivery. A rejection carries its text as a JSON string value.
 */
#include "host/page_events.h"

#include <algorithm>

namespace pellary::host {
namespace {

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump();
}

// True only when some local capability names both this window label and this command; a capability
// that lists the command for another window does not count.
bool allowed(const AppConfiguration& configuration, std::string_view label,
             const std::string& command) {
    return std::ranges::any_of(configuration.capabilities, [&](const Capability& capability) {
        return capability.local &&
               std::ranges::find(capability.windows, label) != capability.windows.end() &&
               std::ranges::find(capability.commands, FrameworkCommand{command}) !=
                   capability.commands.end();
    });
}

} // namespace

bool PageListeners::listens_to(std::string_view event) const {
    const auto found = listened_.find(event);
    // An event whose last handler was removed keeps an empty set in the map, so an entry alone
    // does not mean the page listens.
    return found != listened_.end() && !found->second.empty();
}

PageListeners::Reply PageListeners::run(const AppConfiguration& configuration,
                                        std::string_view label, const std::string& command,
                                        const nlohmann::json& arguments) {
    if (!allowed(configuration, label, command)) {
        return {false, json_text(command + " not allowed by the page's capability")};
    }
    const auto event = arguments.is_object() ? arguments.find("event") : arguments.end();
    if (event == arguments.end() || !event->is_string()) {
        return {false, json_text("invalid args `event` for command `" + command + "`")};
    }
    // Any command other than the listen one is handled as unlisten here, which reads its id from
    // eventId instead of handler.
    const bool listen = command == "plugin:event|listen";
    const char* id_key = listen ? "handler" : "eventId";
    const auto id = arguments.find(id_key);
    if (id == arguments.end() || !id->is_number_integer()) {
        return {false, json_text("invalid args `" + std::string(id_key) + "` for command `" +
                                 command + "`")};
    }
    // operator[] creates the event's entry even on unlisten, which is why listens_to also checks
    // for an empty set.
    auto& handlers = listened_[event->get<std::string>()];
    if (listen) {
        handlers.insert(id->get<std::int64_t>());
        // The listen reply echoes the handler id, e.g. handler 7 answers 7; a duplicate id leaves
        // the set unchanged.
        return {true, id->dump()};
    }
    // Erasing an id that was never added does nothing, and the command still answers null.
    handlers.erase(id->get<std::int64_t>());
    return {true, "null"};
}

std::string command_not_found(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

} // namespace pellary::host
