/*
 * Provides the headless base behaviour. Events reach no one, no window is ever found, only the
 * first exit code is kept, and posted work runs at once because the base always counts itself as
 * the event-loop thread.
 */
#include "host/application.h"

#include <future>

namespace pellary::host {

void Application::emit(std::string_view, std::string) {}

std::shared_ptr<Window> Application::window(std::string_view) {
    return nullptr;
}

void Application::exit(int code) {
    std::lock_guard lock(exit_mutex_);
    // Later requests leave the first code in place.
    if (!exit_code_) {
        exit_code_ = code;
    }
}

std::optional<int> Application::exit_requested() const {
    std::lock_guard lock(exit_mutex_);
    return exit_code_;
}

void Application::post(std::function<void()> work) {
    work();
}

bool Application::on_main_thread() const {
    return true;
}

void Application::run_on_main(const std::function<void()>& work) {
    if (on_main_thread()) {
        work();
        return;
    }
    // The task lets `work`'s exception reach done.get(). The reference to `task` stays valid
    // because get() waits until the posted work has run it.
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    post([&task] { task(); });
    done.get(); // a fault of `work` reaches the caller
}

} // namespace pellary::host
