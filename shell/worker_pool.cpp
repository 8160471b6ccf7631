/*
 * Runs queued tasks on threads started on demand. submit and loop share the queue under mu_, which
 * is let go while a task runs; stop lets workers drain the queue.
 */
#include "shell/worker_pool.h"

namespace vesko::shell {

bool WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    // A notified worker counts as idle until it wakes, hence the comparison with the whole queue:
    // one idle, two queued starts another.
    if (idle_ < tasks_.size() && workers_.size() < max_) {
        workers_.emplace_back([this] { loop(); });
    } else {
        cv_.notify_one();
    }
    return true;
}

void WorkerPool::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;  // stopping and drained
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void WorkerPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Joined outside the lock, which workers need to finish.
        workers.swap(workers_);
    }
    cv_.notify_all();
    for (auto& t : workers) {
        if (t.joinable()) t.join();
    }
}

}  // namespace vesko::shell
