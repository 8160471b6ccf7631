#pragma once
// One running instance per user, without a session bus: whoever holds the lock file
// is the first instance and listens on a Unix socket; a later launch sends it its
// arguments and working directory, waits for the first to confirm ("ok") once it has
// handled them, and exits.
#include <atomic>
#include <functional>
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

    const std::string& socketPath() const { return socketPath_; }

private:
    void listen();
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
