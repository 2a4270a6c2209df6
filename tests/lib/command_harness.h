// Drives the command layer as the window host does: a call with JSON arguments, answered on
// whichever thread finishes it; the test waits for the answer.
#pragma once

#include "host/application.h"
#include "host/call.h"
#include "lib/app.h"
#include "lib/commands.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace pellary::testing {

struct Reply {
    host::Call::Outcome outcome;
    std::string json;
};

// A window of a headless application, as the parent of dialogs.
class TestWindow final : public host::Window {
public:
    std::string label() const override { return "main"; }
    host::Application& application() const override {
        static host::Application headless;
        return headless;
    }
    void unminimize() override {}
    void set_focus() override {}
};

struct PendingCall {
    bool handled = false;
    std::shared_ptr<host::Call> call;
    std::future<Reply> reply;

    // Waits for the reply; a test that hangs here reports a missing answer instead.
    Reply get() {
        if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within 10 seconds";
            return {host::Call::Outcome::Rejected, "<no answer>"};
        }
        return reply.get();
    }
};

enum class FromWindow { Yes, No };

inline PendingCall invoke(host::Application& application, const std::string& command,
                          nlohmann::json arguments, FromWindow from_window = FromWindow::Yes) {
    auto promise = std::make_shared<std::promise<Reply>>();
    PendingCall pending;
    pending.reply = promise->get_future();
    std::shared_ptr<host::Window> window;
    if (from_window == FromWindow::Yes) {
        window = std::make_shared<TestWindow>();
    }
    pending.call =
        std::make_shared<host::Call>(command, std::move(arguments), window,
                                     [promise](host::Call::Outcome outcome, std::string json) {
                                         promise->set_value({outcome, std::move(json)});
                                     });
    pending.handled = dispatch_command(application, pending.call);
    return pending;
}

} // namespace pellary::testing
