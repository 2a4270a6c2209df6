// A fake window side of the host: it records, in order, every event emitted to the page, every
// window operation and the exit request, so a test can read what the user would have seen.
#pragma once

#include "host/application.h"
#include "host/window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellary::testing {

class FakeHostApplication final : public host::Application {
public:
    void emit(std::string_view event, std::string payload_json) override {
        log("emit " + std::string(event) + " " + payload_json);
    }
    std::shared_ptr<host::Window> window(std::string_view label) override;
    void exit(int code) override {
        host::Application::exit(code);
        log("exit " + std::to_string(code));
    }

    void log(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
        changed_.notify_all();
    }
    // The log once it holds `count` entries (or after five seconds, whatever it holds then).
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return log_.size() >= count; });
        return log_;
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Weak: the window holds the application.
    std::weak_ptr<host::Window> main_window;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

class FakeHostWindow final : public host::Window {
public:
    FakeHostWindow(std::shared_ptr<FakeHostApplication> application, std::string label)
        : application_(std::move(application)), label_(std::move(label)) {}
    std::string label() const override { return label_; }
    host::Application& application() const override {
        ++application_lookups;
        return *application_;
    }
    void unminimize() override { application_->log("unminimize " + label_); }
    void set_focus() override { application_->log("focus " + label_); }
    void close_refused(const std::string& reason) override {
        application_->log("close refused " + label_ + ": " + reason);
    }

    mutable std::atomic<int> application_lookups{0};

private:
    std::shared_ptr<FakeHostApplication> application_;
    std::string label_;
};

inline std::shared_ptr<host::Window> FakeHostApplication::window(std::string_view label) {
    auto window = main_window.lock();
    return window && window->label() == label ? window : nullptr;
}

} // namespace pellary::testing
