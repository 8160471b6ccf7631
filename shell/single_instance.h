#pragma once
// One running instance per user, without a session bus: whoever holds the lock file
// is the first instance and listens on a Unix socket; a later launch sends it its
// arguments and working directory, waits for the first to confirm ("ok") once it has
// handled them, and exits.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesko::shell {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string workingDir;
};

class SingleInstance {
public:
    using Callback = std::function<void(const SecondLaunch&)>;

    // runtimeDir "" = $XDG_RUNTIME_DIR, else a private directory under /tmp.
    SingleInstance(std::string appId, std::string runtimeDir = "");
    ~SingleInstance();

    // true: this process is the first instance and now listens (callback runs on the
    // listener thread). false: another instance holds the lock; `launch` has been handed
    // to it, unless unanswered() tells that it never confirmed taking it (it hangs).
    bool acquire(const SecondLaunch& launch, Callback onSecondLaunch);
    bool unanswered() const { return unanswered_; }

    // Stops being the first instance (lock and socket let go), so that a process
    // started to replace this one is not turned away while this one still ends.
    void release();
    // After release: takes the lock back when nobody else has; false otherwise.
    bool reacquire();

    const std::string& socketPath() const { return socketPath_; }

private:
    // Takes the lock without waiting and listens; false when another process holds it.
    bool becomeFirst();
    void listen();
    std::mutex mu_;  // serialises acquire, release and reacquire
    std::string lockPath_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    bool unanswered_ = false;
    Callback callback_;
    std::thread listener_;
};

}  // namespace vesko::shell
