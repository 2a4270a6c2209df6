// The framework-neutral half of the desktop host: managed application objects, the task
// run-time, and what the command layer asks of the window side. The window-toolkit half (GTK
// on linux) derives from it and adds the window, the page and the event loop.
#pragma once

#include "host/dialogs.h"
#include "host/task_runtime.h"

#include <memory>
#include <mutex>
#include <string>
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

private:
    mutable std::mutex managed_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
    std::shared_ptr<Dialogs> dialogs_;
    TaskRuntime runtime_;
};

} // namespace pellary::host
