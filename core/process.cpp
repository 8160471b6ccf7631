#include "core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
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

// The kernel's parent-death signal follows the thread that forked, not the process, so
// children that must end with us are forked on a thread that lives as long as we do.
struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool started = false;
};
std::mutex g_spawnerMu;
Spawner* g_spawner = nullptr;  // never freed: its thread lives as long as the process

void onSpawnerThread(std::function<void()> job) {
    Spawner* sp;
    {
        std::lock_guard lock(g_spawnerMu);
        if (!g_spawner) {
            g_spawner = new Spawner;
            // A forked copy of this process has no spawner thread: it makes its own.
            static std::once_flag atFork;
            std::call_once(atFork, [] {
                pthread_atfork([] { g_spawnerMu.lock(); }, [] { g_spawnerMu.unlock(); },
                               [] {
                                   g_spawner = nullptr;
                                   g_spawnerMu.unlock();
                               });
            });
            std::thread([s = g_spawner] {
                for (;;) {
                    std::unique_lock lock(s->mu);
                    s->cv.wait(lock, [s] { return !s->jobs.empty(); });
                    auto next = std::move(s->jobs.front());
                    s->jobs.pop_front();
                    lock.unlock();
                    next();
                }
            }).detach();
        }
        sp = g_spawner;
    }
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
        std::lock_guard lock(sp->mu);
        sp->jobs.emplace_back([&task] { task(); });
    }
    sp->cv.notify_one();
    done.wait();
}

// fork and exec with only async-signal-safe calls in the child. Returns the pid, or -errno.
pid_t forkExec(const char* path, char* const* argv, Process::Options o) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -errno;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -err;
    }
    if (pid == 0) {
        if (o.ownGroup) ::setpgid(0, 0);
        if (o.endsWithUs) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // we ended before the line above
        }
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, environ);
        int err = errno;
        ssize_t ignored = ::write(pipeFds[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (o.ownGroup) ::setpgid(pid, pid);  // either side may come first
    int err = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -err;
    }
    return pid;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::string& path, const std::vector<std::string>& args,
                                                Options options) {
    if (!options.ownGroup && !options.endsWithUs) return start(path, args);
    std::vector<std::string> argvStore{path};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    onSpawnerThread([&] { pid = forkExec(path.c_str(), argv.data(), options); });
    if (pid < 0) return fail(strf("fork/exec %s: %s", path.c_str(), errnoText(-pid).c_str()));
    auto st = std::make_shared<State>();
    std::thread(reapWhenDone, pid, st).detach();
    return std::unique_ptr<Process>(new Process(pid, st));
}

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

void Process::signalGroup(int sig) {
    // While not reaped, our child keeps its number, and with it the group's.
    std::lock_guard lock(state_->mu);
    if (!state_->exited) ::kill(-pid_, sig);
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
