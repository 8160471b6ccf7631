/*
 * Takes an update from the manifest to a confirmed new process. CheckForUpdate stores an offer in
 * updateInfo_, and DownloadAndApply works on a copy of it: apply verifies the signature, stages
 * and hashes the download, installs it and relaunches. The order matters, since the later steps
 * rely on the earlier ones: the signed size caps the download, and the backup link is what a
 * failed relaunch restores. State, offer and last error sit behind mu_, while applying_ keeps a
 * second update out. confirmUpdatedStart is the other end of relaunch's socket and runs in the
 * newly started program.
 */
#include "services/updater/updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "core/http.h"
#include "core/log.h"
#include "core/program_file.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "services/updater/signature.h"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace vesko {
namespace {

constexpr std::chrono::seconds kManifestLimit{15};
constexpr std::chrono::seconds kDownloadLimit{600};
constexpr std::chrono::seconds kSignatureLimit{30};
// Least time between two progress events, so that a fast download does not flood the page with one
// event per chunk.
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr size_t kMaxSignatureBody = 4096;
// Time a child has between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kEndGrace{3};

// The environment of the new program: this one's, with the confirmation descriptor.
std::vector<std::string> relaunchEnvironment(int confirmFd) {
    // The entries are copied as strings because relaunch needs writable, stable storage to point
    // its envp array at.
    std::vector<std::string> env;
    // The "=" belongs to the prefix, so a variable whose name merely begins with the same text is
    // kept. An inherited entry of this exact name is dropped: with two of them, getenv in the new
    // program could find the old number.
    const std::string prefix = std::string(kUpdateConfirmFdVar) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
    }
    env.push_back(prefix + std::to_string(confirmFd));
    return env;
}

// Ends a started program that did not confirm: asks, then insists; always reaped.
void endChild(pid_t pid) {
    // A child that has already ended is reaped here without a signal. Until it is reaped its pid
    // cannot be given to another process, so the kill calls below cannot hit a stranger.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kEndGrace;
    while (std::chrono::steady_clock::now() < until) {
        // Polled every 20 ms, so a program that obeys SIGTERM quickly does not cost the full grace
        // time.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The confirmation socket handed to this program, taken out of the environment; -1 when
// there is none (or the number is no socket).
int takeConfirmFd() {
    const char* v = std::getenv(kUpdateConfirmFdVar);
    if (!v) return -1;
    // Copied before unsetenv, after which the pointer from getenv may no longer be used.
    std::string text = v;
    ::unsetenv(kUpdateConfirmFdVar);
    char* end = nullptr;
    long fd = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "7x" leaves end at the "x" and is refused. 0 to 2 are the
    // standard streams, and a number too big for long comes back as LONG_MAX and fails the upper
    // bound.
    if (text.empty() || *end || fd < 3 || fd > 65535) return -1;
    struct stat st{};
    // A number that is not open here, or that names a file or a pipe, is refused, so the
    // confirming byte is not written into something unrelated.
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    // The descriptor had to survive one exec to get here. With close-on-exec set again, programs
    // started from this one do not inherit it.
    return static_cast<int>(fd);
}


}  // namespace

// events is kept as a bare pointer and not owned, so it must outlive the service unless it is
// null.
UpdaterService::UpdaterService(shell::EventSink* events, UpdaterOptions options)
    : events_(events), options_(std::move(options)) {}

void UpdaterService::bindMethods(shell::Binder& b) {
    b.quick("GetCurrentVersion", this, &UpdaterService::GetCurrentVersion);
    b.method("GetState", this, &UpdaterService::GetState);
    b.method("GetUpdateInfo", this, &UpdaterService::GetUpdateInfo);
    b.method("GetLastError", this, &UpdaterService::GetLastError);
    b.method("CheckForUpdate", this, &UpdaterService::CheckForUpdate);
    b.method("DownloadAndApply", this, &UpdaterService::DownloadAndApply);
}

// No lock is taken: the version is set at construction and no method here changes it.
Result<std::string> UpdaterService::GetCurrentVersion() { return options_.version; }

Result<std::string> UpdaterService::GetState() {
    // A shared lock lets readers run side by side, and the returned copy is made before the lock
    // is released.
    std::shared_lock lock(mu_);
    return state_;
}

Result<std::optional<UpdateInfo>> UpdaterService::GetUpdateInfo() {
    std::shared_lock lock(mu_);
    // Empty until a check finds an offer. A later check that finds none leaves the earlier offer
    // in place.
    return updateInfo_;
}

Result<std::string> UpdaterService::GetLastError() {
    std::shared_lock lock(mu_);
    return lastError_;
}

// Takes mu_ itself, so a caller must not hold it: the mutex is not recursive.
void UpdaterService::setState(const std::string& state) {
    std::unique_lock lock(mu_);
    state_ = state;
}

void UpdaterService::setLastError(const std::string& text) {
    std::unique_lock lock(mu_);
    lastError_ = text;
}

// Keeps two texts apart: lastError_ gets the bare cause, while the caller gets the cause with its
// context. State and text change under one lock, so no other writer can come between them. The
// caller must not hold mu_.
std::unexpected<Error> UpdaterService::failWith(const std::string& context, const Error& cause) {
    {
        std::unique_lock lock(mu_);
        state_ = "error";
        lastError_ = cause.message;
    }
    VLOGT(Updater, "%s: %s", context.c_str(), cause.message.c_str());
    return failWrap(context, cause);
}

// ---- checking ----

Result<UpdateManifest> UpdaterService::fetchManifest() {
    HttpClient client(kManifestLimit);
    HttpRequest req;
    req.url = options_.manifestURL ? *options_.manifestURL : updateManifestURL();
    auto resp = client.send(req);
    if (!resp) return std::unexpected(resp.error());
    // Only 200 is accepted, so an error page is reported by its status and not as a manifest that
    // does not parse.
    if (resp->status != 200) return fail(strf("unexpected status: %ld", resp->status));
    auto m = parseManifest(resp->body);
    if (!m) return failWrap("failed to decode manifest", m.error());
    return m;
}

Result<std::optional<UpdateInfo>> UpdaterService::CheckForUpdate() {
    // Tested before the state is touched, so a check made during an update does not replace
    // "downloading" or "installing" with "checking".
    if (applying_) return fail("an update is already in progress");
    setState("checking");
    setLastError("");
    auto manifest = fetchManifest();
    if (!manifest) return failWith("failed to fetch update manifest", manifest.error());
    auto entry = manifest->Platforms.find(kUpdatePlatform);
    // A manifest without this platform and one without a newer version are both a normal "no
    // update": an empty optional, not an error. The end test must come first, as entry is
    // dereferenced further down.
    if (entry == manifest->Platforms.end() || !isNewerVersion(options_.version, manifest->Version)) {
        setState("idle");
        return std::optional<UpdateInfo>{};
    }
    UpdateInfo info{manifest->Version,  manifest->ReleaseDate, manifest->ReleaseNotes,
                    entry->second.Size, entry->second.URL,     entry->second.Checksum};
    {
        // Offer and state are published together, so whoever reads "available" can also fetch the
        // offer that belongs to it.
        std::unique_lock lock(mu_);
        updateInfo_ = info;
        state_ = "available";
    }
    VLOGT(Updater, "Update available: %s", info.Version.c_str());
    return std::optional<UpdateInfo>(info);
}

// ---- downloading and installing ----

void confirmUpdatedStart(std::chrono::milliseconds waitForOld) {
    int fd = takeConfirmFd();
    if (fd < 0) return;
    ssize_t n;
    do {
        // Only the arrival of a byte counts for relaunch, not its value. A write interrupted by a
        // signal is repeated, since a lost byte would make the old process end this one.
        n = ::write(fd, "1", 1);
    } while (n < 0 && errno == EINTR);
    VLOGT(Updater, "Start confirmed to the updating process; waiting for it to end");
    // The old process keeps its end open until it ends: then this end reads end of file.
    const auto until = std::chrono::steady_clock::now() + waitForOld;
    char buf[16];
    for (;;) {
        // Worked out anew on each pass, so signals and early wake-ups do not lengthen the wait. A
        // rest below one millisecond is cut to 0 and ends it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            VLOGT(Updater, "The updating process has not ended; starting anyway");
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A timeout goes back to the top, where the deadline test decides.
        if (r <= 0) continue;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // End of file, or a read error, means the other end is gone. Bytes that do arrive are
        // dropped and the wait goes on.
        if (got <= 0) break;
    }
    ::close(fd);
}

Result<std::string> UpdaterService::programPath() {
    return options_.executablePath ? options_.executablePath() : runningProgramPath();
}

Result<void> UpdaterService::DownloadAndApply() {
    std::optional<UpdateInfo> info;
    {
        // The offer is copied so that the lock is not held during the download. apply takes the
        // same mutex exclusively through setState and would block forever otherwise.
        std::shared_lock lock(mu_);
        info = updateInfo_;
    }
    // This refusal and the two below return a plain error, so the state and last error shown to
    // the page stay as they were.
    if (!info) return fail("no update available");
    if (options_.recordingActive && options_.recordingActive()) return fail(kStopRecordingFirst);
    // exchange tests and claims in one step: of two simultaneous calls, one reads false and goes
    // on, the other reads true and is refused.
    if (applying_.exchange(true)) return fail("an update is already in progress");
    auto r = apply(*info);
    // After a handover this process is ending: no second update starts in it.
    if (!r || !options_.quit) applying_ = false;
    return r;
}

Result<void> UpdaterService::apply(const UpdateInfo& info) {
    setState("downloading");
    setLastError("");

    auto exe = programPath();
    if (!exe) return failWith("failed to apply update", wrap("cannot determine executable path", exe.error()));
    char real[PATH_MAX];
    // The rename has to hit the program file itself. Given a symlink's path, it would replace the
    // link and leave the real file as it was.
    if (!::realpath(exe->c_str(), real)) {
        return failWith("failed to apply update",
                        Error(strf("cannot resolve executable symlinks: %s: %s", exe->c_str(), errnoText(errno).c_str())));
    }
    const std::string current = real;
    // In the same folder as the program, because a hard link cannot cross file systems.
    const std::string backup = current + ".bak";

    // A packaged program belongs to the package manager: replacing its file would
    // leave the package's records wrong, and the user may not write there anyway.
    if (!canReplaceFile(current) || ownedByPackage(current, options_.dpkgQuery)) {
        // Set by hand and not through failWith because there is no context to add: the page's last
        // error and the returned error are the same sentence.
        const std::string text =
            "this copy of Vesko was installed by a package; update it through the system's package manager";
        {
            std::unique_lock lock(mu_);
            state_ = "error";
            lastError_ = text;
        }
        VLOGT(Updater, "%s", text.c_str());
        return fail(text);
    }

    // What the release key signed is checked before a byte of the file is fetched: the
    // offer must be newer than this program, and the key must have signed exactly this
    // platform, version, size and digest.
    if (!isNewerVersion(options_.version, info.Version)) {
        return failWith("update refused",
                        Error(strf("version %s is not newer than the running %s", quote(info.Version).c_str(),
                                   options_.version.c_str())));
    }
    // Built from the offer's own fields, so a manifest with an altered version, size or checksum
    // yields a different text, which the signature does not match.
    auto statement = updateStatement(kUpdatePlatform, info);
    if (!statement) return failWith("update signature verification failed", statement.error());
    if (auto r = verifySignature(info.DownloadURL, *statement); !r) {
        return failWith("update signature verification failed", r.error());
    }

    // The file is written by us beside the program and hashed as it is written; the
    // bytes hashed are the bytes renamed into place, never read back by path.
    AtomicFile staged;
    if (auto r = staged.open(current, 0755); !r) return failWith("download failed", r.error());
    // info.Size was part of the statement just verified, so it can serve as the hard limit for the
    // transfer.
    auto digest = downloadInto(staged, info.DownloadURL, info.Size);
    if (!digest) return failWith("download failed", digest.error());
    // Brings the manifest's text to the form of a bare lower-case digest, so that a plain string
    // comparison is enough.
    const std::string want = checksumHex(info.Checksum);
    if (*digest != want) {
        return failWith("checksum verification failed",
                        Error(strf("checksum mismatch: expected %s, got %s", want.c_str(), digest->c_str())));
    }
    VLOGT(Updater, "Download complete, checksum verified: %s", staged.tempPath().c_str());

    // A recording that began during the download still stops the update.
    if (options_.recordingActive && options_.recordingActive()) {
        // Back to "available", not "error": the offer still stands and the user can try again once
        // the recording has stopped.
        setState("available");
        return fail(kStopRecordingFirst);
    }
    setState("installing");
    // Must come before relaunch, which starts whatever file is at current and needs the backup to
    // undo a failure.
    if (auto r = installUpdate(staged, current, backup); !r) return failWith("failed to apply update", r.error());
    if (auto r = relaunch(current, backup); !r) return failWith("failed to apply update", r.error());
    // Reached only after the new program has confirmed its start, so this process does not quit
    // without a running successor.
    if (options_.quit) {
        VLOGT(Updater, "Quitting for the new version");
        options_.quit();
    }
    return {};
}

Result<std::string> UpdaterService::downloadInto(AtomicFile& out, const std::string& url, int64_t size) {
    HttpClient client(kDownloadLimit);
    HttpRequest req;
    req.url = url;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    // Used for display only. It starts as the signed size and follows the length the server
    // announces, while the limit and the final check go by size.
    int64_t total = size;
    int64_t done = 0;
    long status = 0;
    // The data callback can return only a bool, so the real reason for stopping is carried out
    // through this variable.
    std::optional<Error> stopped;
    Sha256 hash;
    auto progress = [&](int64_t count, double pct, double rate) {
        if (events_) events_->emit("updater:progress", toJson(UpdateProgress{count, total, pct, rate}));
    };
    auto r = client.stream(
        req,
        [&](long st, int64_t announced) {
            status = st;
            if (announced > 0) total = announced;
        },
        [&](std::string_view data) {
            if (status != 200) return false;
            // Tested before the write, so the staged file never grows past size. With size 1000
            // and done 900, a chunk of 100 fits and one of 101 stops the transfer. Subtracting
            // avoids a sum that could overflow.
            if (static_cast<int64_t>(data.size()) > size - done) {
                stopped = Error(strf("the download is larger than the signed size of %lld bytes",
                                     static_cast<long long>(size)));
                return false;
            }
            if (auto w = out.write(data); !w) {
                stopped = w.error();
                return false;
            }
            // Updated only after a successful write, so the digest covers the same bytes as done
            // counts.
            hash.update(data);
            done += static_cast<int64_t>(data.size());
            auto now = Clock::now();
            if (now - last >= kProgressInterval) {
                last = now;
                double secs = std::chrono::duration<double>(now - start).count();
                // 250 of 1000 bytes gives 25.0; an unknown total gives 0 instead of a division by
                // zero.
                double pct = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0;
                // The rate is the average since the start, not the speed of the last interval.
                progress(done, pct, secs > 0 ? static_cast<double>(done) / secs : 0);
            }
            return true;
        });
    // The most specific cause is reported first: a status other than 200 made the callback stop
    // the stream, so its own error would say less. Status 0 means no response arrived, and r then
    // carries the reason.
    if (status != 0 && status != 200) return fail(strf("download returned status %ld", status));
    if (stopped) return std::unexpected(*stopped);
    if (!r) return std::unexpected(r.error());
    // Catches a transfer that ended without an error but too early.
    if (done != size) {
        return fail(strf("the download is smaller than the signed size: %lld of %lld bytes", static_cast<long long>(done),
                         static_cast<long long>(size)));
    }
    // Sent whatever the interval, so the page sees 100 even when the last chunk came within 100 ms
    // of the previous event.
    progress(done, 100, 0);
    return hash.hexDigest();
}

Result<void> UpdaterService::verifySignature(const std::string& url, const std::string& statement) {
    HttpClient client(kSignatureLimit);
    HttpRequest req;
    req.url = url + ".sig";
    std::string sig;
    long status = 0;
    auto r = client.stream(
        req, [&](long st, int64_t) { status = st; },
        [&](std::string_view d) {
            sig.append(d);
            // The length is tested after appending: exactly 4096 bytes pass, and the first chunk
            // that goes beyond stops the transfer.
            return sig.size() <= kMaxSignatureBody;
        });
    // Comes before r is looked at, because stopping the stream for size may itself show up there
    // as a failure.
    if (sig.size() > kMaxSignatureBody) return fail("signature file is larger than 4 KiB");
    if (!r) return failWrap("cannot fetch signature", r.error());
    if (status != 200) return fail(strf("cannot fetch signature: %s returned status %ld", req.url.c_str(), status));
    return verifyEd25519(statement, sig, options_.publicKeyHex);
}

Result<void> UpdaterService::installUpdate(AtomicFile& staged, const std::string& current, const std::string& backup) {
    VLOGT(Updater, "Current binary: %s", current.c_str());
    VLOGT(Updater, "New binary: %s", staged.tempPath().c_str());
    // The current file gains a second name as the backup, and one rename swaps the new
    // file in. At no moment is there no program file at the path.
    ::unlink(backup.c_str());
    // link fails if the name already exists, hence the unlink before it. Both names now lead to
    // the same file, and the coming rename moves only current to the new one, so the backup keeps
    // the old program without a copy.
    if (::link(current.c_str(), backup.c_str()) != 0) {
        return failWrap("failed to move current binary to backup",
                        Error(strf("link %s %s: %s", current.c_str(), backup.c_str(), errnoText(errno).c_str())));
    }
    auto committed = staged.commit(true);
    // Without the rename the old program is still at current, so the extra name is simply removed.
    if (!committed.renamed) {
        ::unlink(backup.c_str());
        return failWrap("failed to copy new binary into place", committed.error());
    }
    // The new file is in place whatever its folder's sync says: the update goes on, and
    // the backup stays for a relaunch that fails.
    if (!committed) {
        VLOGT(Updater, "Warning: new binary in place, its folder not synced: %s", committed.error().message.c_str());
    }
    // Only a warning: if the file really cannot be executed, relaunch fails and puts the old one
    // back.
    if (::chmod(current.c_str(), 0755) != 0) {
        VLOGT(Updater, "Warning: failed to chmod installed binary: %s", errnoText(errno).c_str());
    }
    return {};
}

Result<void> UpdaterService::relaunch(const std::string& current, const std::string& backup) {
    // Puts the old program back and takes the guard again; text says why.
    auto rollBack = [&](const std::string& text) -> Result<void> {
        // One rename replaces the new file with the old one and uses up the backup name. The guard
        // is taken again on both outcomes, since this process goes on either way.
        if (::rename(backup.c_str(), current.c_str()) != 0) {
            // Saved first, as the reacquire callback may change errno.
            const std::string why = errnoText(errno);
            if (options_.reacquireInstance) options_.reacquireInstance();
            return fail(strf("%s; the previous version could not be put back from %s: %s", text.c_str(), backup.c_str(),
                             why.c_str()));
        }
        if (options_.reacquireInstance) options_.reacquireInstance();
        VLOGT(Updater, "Previous version restored: %s", current.c_str());
        return fail(text + "; the previous version was put back");
    };

    // fds[0] stays here, fds[1] goes to the new program.
    int fds[2];
    // Both ends are close-on-exec, so another program started meanwhile does not inherit them; the
    // dup2 action below exempts fds[1] for this child alone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return rollBack("failed to relaunch: socketpair: " + errnoText(errno));
    }
    std::vector<std::string> env = relaunchEnvironment(fds[1]);
    std::vector<char*> envp;
    // The pointers lead into env's strings, so env must stay unchanged until posix_spawn has
    // returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The same number in the child, its close-on-exec flag cleared (POSIX, glibc >= 2.29).
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);

    VLOGT(Updater, "Relaunching: %s", current.c_str());
    // Before the spawn, because the new program takes the guard before it confirms; still held
    // here, it would turn the new program away.
    if (options_.releaseInstance) options_.releaseInstance();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(current.c_str()), nullptr};
    // posix_spawn returns the error number instead of setting errno, so the message below uses
    // err.
    int err = ::posix_spawn(&pid, current.c_str(), &actions, nullptr, argv, envp.data());
    // This process must also close its copy of fds[1] right after: while it stayed open, the end
    // of the child would never show as end of file on fds[0].
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return rollBack(strf("failed to relaunch: fork/exec %s: %s", current.c_str(), errnoText(err).c_str()));
    }
    VLOGT(Updater, "Started new version (PID: %d), waiting for it to confirm its start", static_cast<int>(pid));

    // One byte: started. End of file: it ended (or closed the pipe) without confirming.
    std::string failure;
    const auto until = std::chrono::steady_clock::now() + options_.confirmTimeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = strf("the new version did not confirm its start within %lld ms",
                           static_cast<long long>(options_.confirmTimeout.count()));
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = "failed to wait for the new version: " + errnoText(errno);
            break;
        }
        if (n == 0) continue;
        char byte = 0;
        ssize_t got = ::read(fds[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        // Success leaves the loop with failure still empty, which the test after it relies on.
        if (got == 1) break;
        failure = "the new version ended before confirming its start";
        break;
    }
    if (!failure.empty()) {
        ::close(fds[0]);
        VLOGT(Updater, "%s (PID: %d)", failure.c_str(), static_cast<int>(pid));
        // Ended and reaped before the rollback, so the failed program no longer runs or holds the
        // guard when the old one takes it back.
        endChild(pid);
        return rollBack(failure);
    }
    // Kept open (close-on-exec) until this process ends: the new one starts its services
    // only then, so the two never use the data, the shortcuts or the LLM server at once.
    handoverFd_ = fds[0];
    VLOGT(Updater, "New version confirmed its start (PID: %d)", static_cast<int>(pid));
    return {};
}

}  // namespace vesko
