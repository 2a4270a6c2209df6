// The event system's two framework commands, as every window host answers them: the page
// listens to an event ("plugin:event|listen" with the event's name and a handler id) and stops
// listening ("plugin:event|unlisten" with the name and that id), each only as far as the
// configuration's capabilities allow it for the window. The host delivers an event only to the
// pages that listen to it.
#pragma once

#include "host/app_configuration.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace pellary::host {

// Event names a page listens to, each with its handler ids. A new document starts empty.
class PageListeners {
public:
    [[nodiscard]] bool listens_to(std::string_view event) const;
    void clear() { listened_.clear(); }

    struct Reply {
        bool ok = false;
        std::string json; // the answer, or the rejection's JSON value
    };
    // Carries out a framework command ("plugin:...") of the page in the window `label`.
    [[nodiscard]] Reply run(const AppConfiguration& configuration, std::string_view label,
                            const std::string& command, const nlohmann::json& arguments);

private:
    std::map<std::string, std::set<std::int64_t>, std::less<>> listened_;
};

// The rejection text of a command name no one handled.
[[nodiscard]] std::string command_not_found(std::string_view command);

} // namespace pellary::host
