#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/strings.h"

extern char** environ;

namespace vesko {

struct Process::State {
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;  // set, under mu, just before the pid is released by reaping
    int status = -1;
};

namespace {

// Waits for the child without reaping it, then reaps it under the state's lock: while
// `exited` is false the pid still belongs to our child (a zombie keeps it), so
// signal() can never hit a process that merely inherited the number.
void reapWhenDone(pid_t pid, std::shared_ptr<Process::State> st) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(st->mu);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    st->status = r == pid ? status : -1;
    st->exited = true;
    st->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argvStore;
    argvStore.reserve(args.size() + 1);
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Sockets and files of ours (not all opened close-on-exec) stay ours.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(strf("fork/exec %s: %s", path.c_str(), errnoText(rc).c_str()));

    auto st = std::make_shared<State>();
    // The reaper co-owns the state, so it may outlive this object safely.
    std::thread(reapWhenDone, pid, st).detach();
    return std::unique_ptr<Process>(new Process(pid, st));
}

Process::~Process() = default;

bool Process::exited() const {
    std::lock_guard lock(state_->mu);
    return state_->exited;
}

void Process::signal(int sig) {
    std::lock_guard lock(state_->mu);
    if (!state_->exited) ::kill(pid_, sig);
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->exited; });
}

void Process::wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->exited; });
}

int Process::waitStatus() const {
    std::lock_guard lock(state_->mu);
    return state_->status;
}

}  // namespace vesko
