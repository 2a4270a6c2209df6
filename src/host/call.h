// One command call from the page: its name, its JSON arguments, the window it came from, and
// the one answer or rejection that goes back.
//
// The window-toolkit half of the host makes a Call for every invoke and hands it to the
// program's command handler; whichever thread finishes the command answers it. A second answer
// is ignored. Arguments that carried a secret are wiped once decoded.
#pragma once

#include "host/window.h"

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace pellary::host {

class Call {
public:
    enum class Outcome { Answered, Rejected };
    // Receives the outcome and its JSON text (the answer, or the rejection's JSON value).
    using Responder = std::function<void(Outcome, std::string json)>;

    Call(std::string command, nlohmann::json arguments, std::shared_ptr<Window> window,
         Responder responder);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const nlohmann::json& arguments() const { return arguments_; }
    // The calling web-view window, or null when the call did not come from one.
    [[nodiscard]] const std::shared_ptr<Window>& window() const { return window_; }

    void answer(std::string json);
    // Rejects with `text` as a JSON string.
    void reject(const std::string& text);

    // Overwrites every string in the arguments with zeros, then drops them.
    void wipe_arguments();

private:
    void respond(Outcome outcome, std::string json);

    std::string command_;
    nlohmann::json arguments_;
    std::shared_ptr<Window> window_;
    Responder responder_;
    std::atomic<bool> responded_{false};
};

// Overwrites every string inside a JSON value with zeros (they keep their length).
void wipe_json(nlohmann::json& value);

} // namespace pellary::host
