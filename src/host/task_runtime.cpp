/*
 * Runs queued tasks on a fixed set of worker threads and blocking jobs on a pool that grows on
 * demand up to a cap, with both queues guarded by one mutex. spawn and run_blocking_raw push onto
 * their deques and wake one waiter. worker_loop and blocking_loop pop an entry and run it outside
 * the lock, and keep draining after stopping_ is set until their queue is empty. The destructor
 * sets stopping_, wakes every thread and joins the blocking threads before the workers.
 */
#include "host/task_runtime.h"

namespace pellary::host {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking_threads)
    : max_blocking_(max_blocking_threads) {
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { worker_loop(); });
    }
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    blocking_ready_.notify_all();
    for (auto& thread : blocking_threads_) {
        thread.join();
    }
    for (auto& thread : workers_) {
        thread.join();
    }
}

void TaskRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    work_ready_.notify_one();
}

std::uint64_t TaskRuntime::next_task_id() {
    std::lock_guard lock(mutex_);
    // Pre-increment makes the first id 1; the id appears only in the panic text of a failed
    // blocking job.
    return ++task_counter_;
}

std::string TaskRuntime::panic_text(std::uint64_t id, const char* message) {
    std::string text = "task " + std::to_string(id) + " panicked";
    if (message != nullptr) {
        text += " with message \"";
        text += message;
        text += "\"";
    }
    return text;
}

void TaskRuntime::run_blocking_raw(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    blocking_jobs_.push_back(std::move(job));
    // Every queued job needs an idle thread of its own, or it would wait behind a long one.
    if (blocking_jobs_.size() > idle_blocking_ && blocking_threads_.size() < max_blocking_) {
        // For example, with 2 idle threads and 3 queued jobs a third thread starts; once
        // max_blocking_ threads exist, a job waits for one of them to free up.
        blocking_threads_.emplace_back([this] { blocking_loop(); });
    }
    blocking_ready_.notify_one();
}

void TaskRuntime::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The predicate guards against spurious wakeups and against a notify that came before
            // this thread began to wait.
            work_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // The queue can be empty here only when stopping_ is set, so tasks already queued
            // still run before the thread exits.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock so that a task may call spawn itself; spawn takes the same
        // non-recursive mutex.
        task();
    }
}

void TaskRuntime::blocking_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // idle_blocking_ counts the threads waiting here; run_blocking_raw compares it with
            // the queue length to decide whether to start another thread.
            ++idle_blocking_;
            blocking_ready_.wait(lock, [this] { return stopping_ || !blocking_jobs_.empty(); });
            --idle_blocking_;
            if (blocking_jobs_.empty()) {
                return;
            }
            job = std::move(blocking_jobs_.front());
            blocking_jobs_.pop_front();
        }
        job();
    }
}

} // namespace pellary::host
