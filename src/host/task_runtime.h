// The task run-time the commands run on: a few worker threads for tasks that decode and answer
// calls, and a pool of blocking threads for work that may take minutes (backend calls, file
// work, dialogs). A task waits for its blocking job without holding a worker: the job's outcome
// is handed to a continuation that runs on a worker thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellary::host {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t workers = 2, std::size_t max_blocking_threads = 64);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> task);

    // Runs `job` on the blocking pool, then `then` on a worker with the job's value, or with the
    // run-time's description of the failure when the job threw.
    template <typename T>
    void spawn_blocking(std::function<T()> job,
                        std::function<void(std::expected<T, std::string>)> then) {
        const std::uint64_t id = next_task_id();
        auto shared_job = std::make_shared<std::function<T()>>(std::move(job));
        auto shared_then =
            std::make_shared<std::function<void(std::expected<T, std::string>)>>(std::move(then));
        run_blocking_raw([this, id, shared_job, shared_then]() mutable {
            auto outcome =
                std::make_shared<std::expected<T, std::string>>(capture(id, *shared_job));
            shared_job.reset();
            spawn([shared_then, outcome] { (*shared_then)(std::move(*outcome)); });
        });
    }

private:
    template <typename T>
    static std::expected<T, std::string> capture(std::uint64_t id, std::function<T()>& job) {
        try {
            return job();
        } catch (const std::exception& fault) {
            return std::unexpected(panic_text(id, fault.what()));
        } catch (...) {
            return std::unexpected(panic_text(id, nullptr));
        }
    }
    static std::string panic_text(std::uint64_t id, const char* message);
    std::uint64_t next_task_id();
    void run_blocking_raw(std::function<void()> job);
    void worker_loop();
    void blocking_loop();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable blocking_ready_;
    std::deque<std::function<void()>> tasks_;
    std::deque<std::function<void()>> blocking_jobs_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> blocking_threads_;
    std::size_t idle_blocking_ = 0;
    std::size_t max_blocking_;
    std::uint64_t task_counter_ = 0;
    bool stopping_ = false;
};

} // namespace pellary::host
