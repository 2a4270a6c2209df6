// The framework-neutral half of the desktop host: managed application objects, the task
// run-time, and what the program asks of the window side (events to the page, windows by
// label, exit, work for the event-loop thread). The window-toolkit half (GTK on linux) derives
// from it and adds the windows, the page and the event loop.
//
// The base class alone is a headless application, as the command layer's tests use it: it has
// no windows, an event reaches no listener, an exit request is recorded, and work for the
// event-loop thread runs at once on the calling thread.
#pragma once

#include "host/dialogs.h"
#include "host/task_runtime.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace pellary::host {

class Application {
public:
    Application() = default;
    virtual ~Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registers the managed object of type T. A second registration of the same type keeps the
    // first object and discards the second. Answers whether this one was kept.
    template <typename T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(managed_mutex_);
        return managed_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
    }

    // The managed object of type T, or null when none is registered.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        std::lock_guard lock(managed_mutex_);
        auto found = managed_.find(std::type_index(typeid(T)));
        return found == managed_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

    [[nodiscard]] TaskRuntime& runtime() { return runtime_; }

    // The file dialogs; chosen once, before the first command.
    void set_dialogs(std::shared_ptr<Dialogs> dialogs) { dialogs_ = std::move(dialogs); }
    [[nodiscard]] const std::shared_ptr<Dialogs>& dialogs() const { return dialogs_; }

    // Sends an event with a compact JSON payload to the page listeners of every web view that
    // listens to `event`. Undeliverable events are dropped.
    virtual void emit(std::string_view event, std::string payload_json);

    // The window with this label, or null.
    [[nodiscard]] virtual std::shared_ptr<Window> window(std::string_view label);

    // Asks the application to end the process with `code` once the event loop has stopped.
    virtual void exit(int code);
    // The code of the first exit request, if any.
    [[nodiscard]] std::optional<int> exit_requested() const;

    // Runs `work` on the event-loop thread, after what is already queued there.
    virtual void post(std::function<void()> work);
    // Runs `work` on the event-loop thread and waits for it; at once when already there.
    void run_on_main(const std::function<void()>& work);
    [[nodiscard]] virtual bool on_main_thread() const;

private:
    mutable std::mutex managed_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
    std::shared_ptr<Dialogs> dialogs_;
    mutable std::mutex exit_mutex_;
    std::optional<int> exit_code_;
    TaskRuntime runtime_;
};

} // namespace pellary::host
