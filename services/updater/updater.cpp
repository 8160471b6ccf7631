/*
 * Finds, downloads and installs a newer build of the running program, then starts it and ends this
 * process. CheckForUpdate stores a newer manifest entry in updateInfo_, and DownloadAndApply
 * refuses to run without one. The download lands in a fresh temporary directory and must pass the
 * checksum and then the signature before installUpdate swaps it in. state_, lastError_ and
 * updateInfo_ are guarded by mu_, shared for the getters and exclusive for writers. The lock is
 * not held during network or disk work, so the getters can answer while a download runs.
 */
#include "services/updater/updater.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/download.h"
#include "core/fsutil.h"
#include "core/http.h"
#include "core/log.h"
#include "core/program_file.h"
#include "core/strings.h"
#include "services/updater/signature.h"

extern char** environ;

namespace vesko {
namespace {

constexpr std::chrono::seconds kManifestLimit{15};
constexpr std::chrono::seconds kDownloadLimit{600};
constexpr std::chrono::seconds kSignatureLimit{30};
constexpr std::chrono::milliseconds kProgressInterval{100};
// Bounds what a server can make us collect in memory; a valid signature is just 64 bytes.
constexpr size_t kMaxSignatureBody = 4096;

// An empty TMPDIR counts as unset.
std::string tempRoot() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Errors are dropped on purpose: callers are already reporting the failure that led here, and a
// failed cleanup should not replace it.
void removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

UpdaterService::UpdaterService(shell::EventSink* events, UpdaterOptions options)
    : events_(events), options_(std::move(options)) {}

void UpdaterService::bindMethods(shell::Binder& b) {
    b.method("GetCurrentVersion", this, &UpdaterService::GetCurrentVersion);
    b.method("GetState", this, &UpdaterService::GetState);
    b.method("GetUpdateInfo", this, &UpdaterService::GetUpdateInfo);
    b.method("GetLastError", this, &UpdaterService::GetLastError);
    b.method("CheckForUpdate", this, &UpdaterService::CheckForUpdate);
    b.method("DownloadAndApply", this, &UpdaterService::DownloadAndApply);
}

Result<std::string> UpdaterService::GetCurrentVersion() { return options_.version; }

Result<std::string> UpdaterService::GetState() {
    std::shared_lock lock(mu_);
    return state_;
}

Result<std::optional<UpdateInfo>> UpdaterService::GetUpdateInfo() {
    std::shared_lock lock(mu_);
    return updateInfo_;
}

Result<std::string> UpdaterService::GetLastError() {
    std::shared_lock lock(mu_);
    return lastError_;
}

// The states set here are "checking", "idle", "available", "downloading", "installing" and
// "error". It takes mu_ itself, so a caller must not hold the lock.
void UpdaterService::setState(const std::string& state) {
    std::unique_lock lock(mu_);
    state_ = state;
}

void UpdaterService::setLastError(const std::string& text) {
    std::unique_lock lock(mu_);
    lastError_ = text;
}

// Sets the state and the error text under one lock, so call it without holding mu_. lastError_
// gets the bare cause, while the log and the returned error also carry the context.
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
    // A URL in the options wins over the environment variable and the default.
    req.url = options_.manifestURL ? *options_.manifestURL : updateManifestURL();
    auto resp = client.send(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) return fail(strf("unexpected status: %ld", resp->status));
    auto m = parseManifest(resp->body);
    if (!m) return failWrap("failed to decode manifest", m.error());
    return m;
}

// The state goes from "checking" to "available" when a newer version is offered, to "idle" when
// there is none, and to "error" when the manifest cannot be fetched or decoded.
Result<std::optional<UpdateInfo>> UpdaterService::CheckForUpdate() {
    setState("checking");
    setLastError("");
    auto manifest = fetchManifest();
    if (!manifest) return failWith("failed to fetch update manifest", manifest.error());
    auto entry = manifest->Platforms.find(kUpdatePlatform);
    // A manifest without an entry for our platform means no update, not a failure.
    if (entry == manifest->Platforms.end() || !isNewerVersion(options_.version, manifest->Version)) {
        setState("idle");
        return std::optional<UpdateInfo>{};
    }
    UpdateInfo info{manifest->Version,  manifest->ReleaseDate, manifest->ReleaseNotes,
                    entry->second.Size, entry->second.URL,     entry->second.Checksum};
    {
        // Both change under one lock, so whoever reads "available" can already read the
        // information that belongs to it.
        std::unique_lock lock(mu_);
        updateInfo_ = info;
        state_ = "available";
    }
    VLOGT(Updater, "Update available: %s", info.Version.c_str());
    return std::optional<UpdateInfo>(info);
}

// ---- downloading and installing ----

Result<std::string> UpdaterService::programPath() {
    return options_.executablePath ? options_.executablePath() : runningProgramPath();
}

// Each step after the temporary directory is made removes that directory when it fails, then
// reports through failWith. The order matters: nothing may reach installUpdate before both the
// checksum and the signature have passed.
Result<void> UpdaterService::DownloadAndApply() {
    std::optional<UpdateInfo> info;
    {
        std::shared_lock lock(mu_);
        // Works from a copy, so a check that replaces updateInfo_ meanwhile cannot mix two
        // versions in one download.
        info = updateInfo_;
    }
    if (!info) return fail("no update available");
    setState("downloading");
    setLastError("");

    // A packaged program belongs to the package manager: replacing its file would
    // leave the package's records wrong, and the user may not write there anyway.
    if (auto exe = programPath(); exe) {
        char real[PATH_MAX];
        // Links are resolved because the file to be replaced is their target. A path that cannot
        // be resolved is tested as it stands; installUpdate resolves it again and fails there.
        std::string resolved = ::realpath(exe->c_str(), real) ? real : *exe;
        if (!canReplaceFile(resolved) || ownedByPackage(resolved, options_.dpkgQuery)) {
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
    }

    std::string tmpl = joinPath(tempRoot(), "vesko-update-XXXXXX");
    // mkdtemp replaces the six X's in tmpl itself and creates the directory for this user alone,
    // so the name is usable only after the call.
    if (!::mkdtemp(tmpl.data())) return failWith("failed to create temp dir", Error(errnoText(errno)));
    const std::string dir = tmpl;
    // The version is the server's text: it names a file in our directory and nothing else.
    std::string version = info->Version;
    // "1.0/../x" becomes "1.0_.._x" and stays a single file name; a NUL would cut the name short
    // at c_str().
    for (char& c : version) {
        if (c == '/' || c == '\0') c = '_';
    }
    const std::string file = joinPath(dir, strf("vesko-%s%s", version.c_str(), ""));

    if (auto r = downloadFile(info->DownloadURL, file, info->Size); !r) {
        removeTree(dir);
        return failWith("download failed", r.error());
    }
    // The checksum comes before the signature because it needs no further request: a damaged
    // download is dropped early.
    if (auto r = verifyChecksum(file, info->Checksum); !r) {
        removeTree(dir);
        return failWith("checksum verification failed", r.error());
    }
    // The checksum came from the same server as the file: it proves the file whole,
    // not who made it. The signature does.
    if (auto r = verifySignature(info->DownloadURL, file); !r) {
        removeTree(dir);
        return failWith("update signature verification failed", r.error());
    }
    VLOGT(Updater, "Download complete, checksum verified: %s", file.c_str());
    setState("installing");
    if (auto r = installUpdate(file); !r) {
        removeTree(dir);
        return failWith("failed to apply update", r.error());
    }
    return {};  // only when exitProcess returns (tests)
}

// Fetches url into dest and emits progress on the way. Without an event sink the download runs the
// same, silently.
Result<void> UpdaterService::downloadFile(const std::string& url, const std::string& dest, int64_t fallbackSize) {
    HttpClient client(kDownloadLimit);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    int64_t total = 0;
    auto progress = [&](int64_t done, double pct, double rate) {
        if (events_) events_->emit("updater:progress", toJson(UpdateProgress{done, total, pct, rate}));
    };
    FileDownload download;
    FileDownload::Hooks hooks;
    // When the server announces no size, the manifest's size serves as the total. progress
    // captures total by reference and so sees the value set here.
    hooks.opened = [&](int64_t announced) { total = announced > 0 ? announced : fallbackSize; };
    hooks.chunk = [&](std::string_view, int64_t done, int64_t) {
        auto now = Clock::now();
        // At most one event per 100 ms. last begins at the start time, so the first 100 ms report
        // nothing.
        if (now - last < kProgressInterval) return;
        last = now;
        double secs = std::chrono::duration<double>(now - start).count();
        // 30 of 120 bytes gives 25 percent; with no known total it stays 0. The rate is the
        // average since the start, not the current speed: 50 MB after 10 s is 5 MB/s.
        double pct = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0;
        progress(done, pct, secs > 0 ? static_cast<double>(done) / secs : 0);
    };
    auto r = download.fetch(client, url, dest, hooks);
    if (!r) {
        const DownloadFailure& f = r.error();
        // An HTTP status has a message of its own; other failures pass on their cause.
        if (f.kind == DownloadFailure::Kind::Status) return fail(strf("download returned status %ld", f.status));
        return std::unexpected(f.cause);
    }
    if (auto c = download.commit(false); !c) return std::unexpected(c.error());
    struct stat st{};
    int64_t done = ::stat(dest.c_str(), &st) == 0 ? st.st_size : 0;
    // Sent past the 100 ms limit, so a finished download ends on 100 percent even when it was too
    // quick for any other event or its total was unknown.
    progress(done, 100, 0);
    return {};
}

// Fetches the signature from the download's URL with ".sig" appended and checks the file at path
// against it with the configured public key.
Result<void> UpdaterService::verifySignature(const std::string& url, const std::string& path) {
    HttpClient client(kSignatureLimit);
    HttpRequest req;
    req.url = url + ".sig";
    std::string sig;
    long status = 0;
    auto r = client.stream(
        req, [&](long st, int64_t) { status = st; },
        [&](std::string_view d) {
            // The piece is added before the test, so an oversized body leaves sig above the limit,
            // which is how the check after the stream recognizes it.
            sig.append(d);
            return sig.size() <= kMaxSignatureBody;
        });
    // Tested before r, so that a body refused for its size gets this message and not the stream's
    // own error.
    if (sig.size() > kMaxSignatureBody) return fail("signature file is larger than 4 KiB");
    if (!r) return failWrap("cannot fetch signature", r.error());
    // The body of an error page is collected like a signature, so the status must be tested before
    // sig is used.
    if (status != 200) return fail(strf("cannot fetch signature: %s returned status %ld", req.url.c_str(), status));
    // Ed25519 verification takes the message in one piece, hence the whole file in memory.
    auto data = readFile(path);
    if (!data) return std::unexpected(data.error());
    return verifyEd25519(*data, sig, options_.publicKeyHex);
}

// Until the commit, a failure leaves the current program in place under its own name. After it the
// new file is installed, and a failed relaunch does not undo that.
Result<void> UpdaterService::installUpdate(const std::string& newPath) {
    auto exe = programPath();
    if (!exe) return failWrap("cannot determine executable path", exe.error());
    char real[PATH_MAX];
    // Renaming onto a symbolic link would replace the link itself; with the resolved path the link
    // stays and its target is swapped.
    if (!::realpath(exe->c_str(), real)) {
        return failWrap("cannot resolve executable symlinks", Error(strf("%s: %s", exe->c_str(), errnoText(errno).c_str())));
    }
    const std::string current = real;
    const std::string backup = current + ".bak";
    VLOGT(Updater, "Current binary: %s", current.c_str());
    VLOGT(Updater, "New binary: %s", newPath.c_str());
    if (::chmod(newPath.c_str(), 0755) != 0) {
        return failWrap("failed to chmod new binary", Error(strf("chmod %s: %s", newPath.c_str(), errnoText(errno).c_str())));
    }

    // The new file is written whole beside the current one first; the current file
    // gains a second name as the backup, and one rename swaps the new file in. At no
    // moment is there no program file at the path.
    AtomicFile replacement;
    // Reading, opening and writing are grouped so that their failures share one message; the path
    // itself changes only at commit.
    Result<void> staged = [&]() -> Result<void> {
        auto data = readFile(newPath);
        if (!data) return std::unexpected(data.error());
        if (auto r = replacement.open(current, 0755); !r) return r;
        return replacement.write(*data);
    }();
    if (!staged) return failWrap("failed to copy new binary into place", staged.error());

    ::unlink(backup.c_str());
    // link() fails if the name exists, so an older backup is removed first. Both names now lead to
    // the old file; the rename redirects only the current one, and ".bak" keeps the old program.
    if (::link(current.c_str(), backup.c_str()) != 0) {
        return failWrap("failed to move current binary to backup",
                        Error(strf("link %s %s: %s", current.c_str(), backup.c_str(), errnoText(errno).c_str())));
    }
    // After a failed commit the backup name is not needed and is removed again.
    if (auto r = replacement.commit(true); !r) {
        ::unlink(backup.c_str());
        return failWrap("failed to copy new binary into place", r.error());
    }
    // Only a warning, since the swap is already done and the file was opened with mode 0755.
    if (::chmod(current.c_str(), 0755) != 0) {
        VLOGT(Updater, "Warning: failed to chmod installed binary: %s", errnoText(errno).c_str());
    }

    VLOGT(Updater, "Relaunching: %s", current.c_str());
    // Called before the spawn, because the new process starts while this one still runs. If the
    // spawn fails, this process carries on, hence the reacquireInstance call.
    if (options_.releaseInstance) options_.releaseInstance();
    pid_t pid = 0;
    // The new process gets this environment but none of the original command-line arguments.
    char* argv[] = {const_cast<char*>(current.c_str()), nullptr};
    // posix_spawn returns its error number and need not set errno, so the message is made from
    // err.
    if (int err = ::posix_spawn(&pid, current.c_str(), nullptr, nullptr, argv, environ); err != 0) {
        if (options_.reacquireInstance) options_.reacquireInstance();
        return failWrap("failed to relaunch", Error(strf("fork/exec %s: %s", current.c_str(), errnoText(err).c_str())));
    }
    VLOGT(Updater, "Started new version (PID: %d)", static_cast<int>(pid));
    std::this_thread::sleep_for(options_.relaunchOverlap);
    if (options_.exitProcess) {
        options_.exitProcess();
    } else {
        // _exit skips destructors and exit handlers, so the log has to be closed by hand first.
        logging::closeLog();
        ::_exit(0);
    }
    return {};
}

}  // namespace vesko
