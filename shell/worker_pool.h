#pragma once
// Threads for page calls: grows while every worker is busy (a call may take minutes),
// so a long download never holds up a quick GetPreferences.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesko::shell {

class WorkerPool {
public:
    explicit WorkerPool(size_t maxWorkers = 64) : max_(maxWorkers) {}
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // false once stopped.
    bool submit(std::function<void()> task);
    // Finishes the queued tasks and joins every worker.
    void stop();

private:
    void loop();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> workers_;
    size_t idle_ = 0;
    size_t max_;
    bool stopping_ = false;
};

}  // namespace vesko::shell
