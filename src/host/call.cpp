/*
 * Holds one page call and its single reply: answer and reject both go through respond, which lets
 * only the first reply reach the responder, and the destructor wipes the arguments.
 */
#include "host/call.h"

#include "base/json_text.h"
#include "base/secret.h"

namespace pellary::host {

Call::Call(std::string command, nlohmann::json arguments, std::shared_ptr<Window> window,
           Responder responder)
    : command_(std::move(command)), arguments_(std::move(arguments)), window_(std::move(window)),
      responder_(std::move(responder)) {}

Call::~Call() {
    wipe_arguments();
}

void Call::answer(std::string json) {
    respond(Outcome::Answered, std::move(json));
}

void Call::reject(const std::string& text) {
    respond(Outcome::Rejected, json_string(text));
}

void Call::respond(Outcome outcome, std::string json) {
    // The exchange lets exactly one caller, on any thread, reach the responder; every later answer
    // or rejection stops here.
    if (responded_.exchange(true)) {
        return;
    }
    if (responder_) {
        responder_(outcome, std::move(json));
    }
}

void Call::wipe_arguments() {
    wipe_json(arguments_);
    // After the wipe the arguments become null, so a second wipe, such as the destructor's, finds
    // no strings.
    arguments_ = nullptr;
}

void wipe_json(nlohmann::json& value) {
    if (value.is_string()) {
        secure_zero(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) {
            wipe_json(item);
        }
    }
}

} // namespace pellary::host
