/*
 * Makes one process the first instance for an app id and runtime directory, and passes later
 * launches to it. The file lock decides who is first, and the Unix socket beside it carries the
 * launch. acquire either takes the lock and starts the listener thread, or sends its arguments and
 * working directory as one JSON line and waits for "ok". release gives both up and reacquire tries
 * to take them again. mu_ guards these changes of state, but the listener runs without it.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"

namespace vesko::shell {
namespace {

std::string privateRuntimeDir() {
    // A relative or empty value is ignored and the directory under /tmp is used instead.
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') return x;
    std::string dir = strf("/tmp/vesko-%u", static_cast<unsigned>(getuid()));
    ::mkdir(dir.c_str(), 0700);
    // The result of mkdir is not needed, as the directory may exist from an earlier run. lstat
    // does not follow symbolic links, so a link planted under that name fails the directory test.
    struct stat st;
    // Someone else's directory of that name must not receive our socket.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
    return dir;
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
    // At least one zero byte must remain as terminator: with the 108 bytes of sun_path on Linux,
    // the longest path that fits has 107.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // process. A short send continues from off.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// The first instance answers "ok" once it has handled a launch.
bool awaitConfirmation(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[16];
    pollfd p{fd, POLLIN, 0};
    // One deadline covers the whole answer, so a reply that arrives in pieces does not restart the
    // five seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 3) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("ok\n");
}

}  // namespace

SingleInstance::SingleInstance(std::string appId, std::string runtimeDir) {
    if (runtimeDir.empty()) runtimeDir = privateRuntimeDir();
    // Leaves both paths empty, which acquire and reacquire take to mean running alone.
    if (runtimeDir.empty()) return;
    lockPath_ = joinPath(runtimeDir, appId + ".lock");
    socketPath_ = joinPath(runtimeDir, appId + ".sock");
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes the listener out of accept4 so that the join can finish. The descriptor is closed
    // after the join, because its number could otherwise be reused while the thread still accepts
    // on it.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
        listenFd_ = -1;
    }
    // The lock goes last. Were it released before the unlink, a new first instance could already
    // have bound its socket there and would lose it.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

bool SingleInstance::reacquire() {
    std::lock_guard lock(mu_);
    // True also when there is nothing to lock or the lock is still held; false means that another
    // process took it in the meantime.
    if (lockPath_.empty() || lockFd_ >= 0) return true;
    return becomeFirst();
}

bool SingleInstance::becomeFirst() {
    // The caller holds mu_. The file may stay behind after a crash without harm, because the
    // kernel drops the flock with the process.
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        VLOGT(App, "Warning: single-instance lock %s: %s", lockPath_.c_str(), errnoText(errno).c_str());
        // Without a usable lock file the application starts anyway, uncoordinated.
        return true;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // The lock is ours; a socket left by a crashed instance is stale.
    ::unlink(socketPath_.c_str());
    stopping_ = false;
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && fillAddr(socketPath_, addr) && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd, 8) == 0) {
        ::chmod(socketPath_.c_str(), 0600);
        listenFd_ = fd;
        listener_ = std::thread([this] { listen(); });
    } else {
        // The lock is kept and this process still counts as first, but later launches find nobody
        // to connect to.
        VLOGT(App, "Warning: single-instance socket %s: %s", socketPath_.c_str(), errnoText(errno).c_str());
        if (fd >= 0) ::close(fd);
    }
    return true;
}

bool SingleInstance::acquire(const SecondLaunch& launch, Callback onSecondLaunch) {
    std::unique_lock lock(mu_);
    if (lockPath_.empty()) return true;  // nowhere to coordinate: run alone
    // Stored before becomeFirst starts the listener, which reads it without a lock.
    callback_ = std::move(onSecondLaunch);
    if (becomeFirst()) return true;
    lock.unlock();

    Json msg = Json::object();
    msg["args"] = launch.args;
    msg["cwd"] = launch.workingDir;
    std::string text = encodeJson(msg, -1) + "\n";
    // The first instance may hold the lock but not listen yet: try for a little while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        if (fd >= 0 && fillAddr(socketPath_, addr) &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool sent = sendAll(fd, text);
            bool confirmed = sent && awaitConfirmation(fd);
            ::close(fd);
            // False means "do not start" both here and after a timeout; unanswered_ tells the two
            // apart.
            if (confirmed) return false;
            // The text went out but no confirmation came. Sending again could make the first
            // instance handle the same launch twice, so only failed connections and failed sends
            // are retried.
            if (sent) break;
        } else if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A first instance that hangs (in a crash, say) keeps its lock: say so rather than
    // end as if the launch had been handed over.
    VLOGT(App, "Warning: another instance holds %s but did not answer", lockPath_.c_str());
    unanswered_ = true;
    return false;
}

void SingleInstance::listen() {
    while (!stopping_) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // An interrupted accept is tried again; other errors end the thread, among them the
            // one caused by the shutdown in release().
            if (errno == EINTR) continue;
            return;  // shut down
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        bool sameUser = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
        std::string data;
        char buf[4096];
        pollfd p{c, POLLIN, 0};
        // Reading ends at the newline, at the peer's close, after two seconds of silence or once 1
        // MiB has arrived, so a stalled client cannot hold the listener forever.
        while (sameUser && data.size() < 1 << 20 && ::poll(&p, 1, 2000) > 0) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            if (data.back() == '\n') break;
        }
        if (!sameUser) {
            ::close(c);
            continue;
        }
        SecondLaunch launch;
        // Input that is not a JSON object still reaches the callback, as a launch without
        // arguments or directory.
        if (auto j = parseJson(data); j && j->is_object()) {
            if (auto a = j->find("args"); a != j->end() && a->is_array()) {
                for (const auto& e : *a) {
                    if (e.is_string()) launch.args.push_back(e.get<std::string>());
                }
            }
            if (auto w = j->find("cwd"); w != j->end() && w->is_string()) launch.workingDir = w->get<std::string>();
        }
        // Runs on the listener thread, which release() joins while holding mu_; a callback that
        // waited for that lock would deadlock. The "ok" follows it, so a callback slower than the
        // sender's five seconds is reported there as unanswered.
        if (callback_) callback_(launch);
        sendAll(c, "ok\n");
        ::close(c);
    }
}

}  // namespace vesko::shell
