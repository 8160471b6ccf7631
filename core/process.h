#pragma once
// Child processes that are started, signalled and waited for. Every started process
// is reaped as soon as it ends (no zombies), and a signal never reaches a reused pid.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

class Process {
public:
    // Runs `path` with argv {path, args...}, standard input, output and error on
    // /dev/null, the environment and working directory inherited, no other descriptors.
    // The error reads "fork/exec <path>: <reason>".
    static Result<std::unique_ptr<Process>> start(const std::string& path, const std::vector<std::string>& args);

    struct Options {
        // Leads a process group of its own, so signalGroup reaches what it starts too.
        bool ownGroup = false;
        // The kernel kills it (SIGKILL) when this process ends, by a crash or a kill
        // included.
        bool endsWithUs = false;
    };
    static Result<std::unique_ptr<Process>> start(const std::string& path, const std::vector<std::string>& args,
                                                  Options options);

    // Does not stop the process: one that is still running keeps running and is
    // reaped when it ends.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const;

    // Sends sig; does nothing once the process has ended.
    void signal(int sig);
    // Sends sig to its whole process group (started with ownGroup); does nothing once
    // the process has ended and been reaped, as the group's number may then be reused.
    void signalGroup(int sig);
    // Waits for the end; false when the timeout passed first.
    bool waitFor(std::chrono::milliseconds timeout);
    void wait();
    // The raw wait status (see WIFEXITED); -1 while running.
    int waitStatus() const;

    struct State;

private:
    Process(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
    pid_t pid_;
    std::shared_ptr<State> state_;
};

}  // namespace vesko
