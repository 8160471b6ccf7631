#include "services/screen/screen.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/dir_list.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strings.h"
#include "services/screen/ffmpeg_args.h"

namespace fs = std::filesystem;

namespace vesko {

namespace {

constexpr const char* kNoFFmpeg = "ffmpeg not found in PATH: install ffmpeg for screen recording";

// Looked up anew for each recording and each picture, so an ffmpeg installed later is found
// without a restart.
std::optional<std::string> findFFmpeg() { return findInPath("ffmpeg", std::getenv("PATH")); }

// Go-style text of how a process ended: "exit status 1", "signal: killed".
std::string exitText(int status) {
    if (WIFEXITED(status)) return strf("exit status %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // strsignal() would give "Killed" with a capital under glibc, so this common case is
        // spelled out.
        return sig == SIGKILL ? "signal: killed" : strf("signal: %s", strsignal(sig));
    }
    return "exit status unknown";
}

// A process ended by a signal counts as failed too, not only one with a non-zero exit status.
bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// Names have a resolution of one second; a second capture in the same second gets a
// suffix instead of replacing the first ("_2" sorts after the plain name).
std::string newScreenshotPath(const std::string& dir) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string name = screenshotFileName(local);
    std::string path = dir + "/" + name;
    // Cuts off the 4 characters of ".png" so that the number goes before the extension.
    std::string stem = name.substr(0, name.size() - 4);
    for (int n = 2; fs::exists(path); ++n) path = dir + "/" + stem + "_" + std::to_string(n) + ".png";
    return path;
}

// ffmpeg runs in a group of its own that the kernel ends with us, so that a crash or a
// kill of this program never leaves it grabbing the screen.
constexpr Process::Options kFFmpegOptions{.ownGroup = true, .endsWithUs = true};

// A grab that hangs (a display that never answers) is killed after limit.
Result<void> captureScreenshot(const std::string& path, std::chrono::milliseconds limit) {
    auto ffmpeg = findFFmpeg();
    if (!ffmpeg) return fail(strf("screenshot capture failed: %s", kNoFFmpeg));
    auto p = Process::start(*ffmpeg, buildScreenshotArgs(screenInput(std::getenv("DISPLAY")), path), kFFmpegOptions);
    if (!p) return fail("screenshot capture failed: " + p.error().message);
    if (!(*p)->waitFor(limit)) {
        (*p)->signalGroup(SIGKILL);
        (*p)->wait();
        return fail(strf("screenshot capture failed: no picture within %lld ms", static_cast<long long>(limit.count())));
    }
    if (int st = (*p)->waitStatus(); failed(st)) return fail("screenshot capture failed: " + exitText(st));
    return {};
}

// Makes dir (one level) unless a directory is there already; a link is not one.
Result<void> makeScreenDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(strf("mkdir %s: %s", dir.c_str(), errnoText(err == EEXIST ? ENOTDIR : err).c_str()));
}

}  // namespace

// A one-way switch between the service and the screenshot thread, held by shared pointer so that
// it lives as long as either needs it. It is never lowered again; each recording gets a new one.
struct ScreenService::StopSignal {
    std::mutex mu;  // guards raised
    std::condition_variable cv;
    bool raised = false;

    void raise() {
        std::lock_guard lock(mu);
        raised = true;
        cv.notify_all();
    }
    // False when raised before the deadline.
    bool waitUntil(std::chrono::steady_clock::time_point t) {
        std::unique_lock lock(mu);
        // The predicate is tested before sleeping, so a stop raised during a capture is not
        // missed, and a spurious wake-up does not end the wait early.
        return !cv.wait_until(lock, t, [&] { return raised; });
    }
};

namespace {

// Reads nothing of the service: a stop raised during a capture ends it at the next wait.
void screenshotLoop(std::shared_ptr<ScreenService::StopSignal> stop, std::string dir,
                    std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
    auto next = std::chrono::steady_clock::now() + interval;
    while (stop->waitUntil(next)) {
        if (auto r = captureScreenshot(newScreenshotPath(dir), limit); !r) {
            VLOGT(Screen, "Screenshot failed: %s", r.error().message.c_str());
        }
        auto now = std::chrono::steady_clock::now();
        next += interval;
        // Ticks missed during a slow capture are dropped; the latest stays pending.
        while (next + interval <= now) next += interval;
    }
}

}  // namespace

ScreenService::ScreenService(PreferencesService& prefs, std::chrono::milliseconds secondUnit,
                             std::chrono::milliseconds screenshotLimit)
    : prefs_(prefs), secondUnit_(secondUnit), screenshotLimit_(screenshotLimit) {}

void ScreenService::bindMethods(shell::Binder& b) {
    b.method("StartRecording", this, &ScreenService::StartRecording);
    b.method("StopRecording", this, &ScreenService::StopRecording);
    b.method("IsRecording", this, &ScreenService::IsRecording);
    b.method("GetVideoPath", this, &ScreenService::GetVideoPath);
    b.method("GetScreenshots", this, &ScreenService::GetScreenshots);
    b.method("TakeScreenshot", this, &ScreenService::TakeScreenshot);
}

Result<void> ScreenService::ServiceStartup(std::stop_token) {
    VLOGT(Screen, "Service started");
    return {};
}

Result<void> ScreenService::ServiceShutdown() {
    // Does nothing when no recording runs, so shutdown needs no check of its own.
    StopRecording();
    VLOGT(Screen, "Service stopped");
    return {};
}

Result<std::string> ScreenService::screenDir(const std::string& sessionID) {
    // The id becomes a directory name in the path below, so one that is not a single path element
    // is refused first.
    if (!isPathElement(sessionID)) return fail(strf("invalid session id: %s", quote(sessionID).c_str()));
    return *prefs_.GetSessionsDir() + "/" + sessionID + "/screen";
}

// Only into a session that exists: making its folder would bring a deleted session back.
Result<std::string> ScreenService::createScreenDir(const std::string& sessionID) {
    auto dir = screenDir(sessionID);
    if (!dir) return dir;
    struct stat st {};
    std::string session = dirName(*dir);
    if (::lstat(session.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("session not found: " + sessionID);
    if (auto r = makeScreenDir(*dir); !r) return std::unexpected(r.error());
    return dir;
}

Result<void> ScreenService::StartRecording(std::string sessionID) {
    std::lock_guard lock(mu_);
    if (isRecording_) return fail("screen recording already active");
    auto ffmpeg = findFFmpeg();
    if (!ffmpeg) return fail(kNoFFmpeg);
    Preferences p = prefs_.get();
    auto dir = createScreenDir(sessionID);
    if (!dir) return std::unexpected(dir.error());

    sessionDir_ = *dir;
    isRecording_ = true;
    if (p.ScreenRecordingEnabled) {
        if (auto r = startFFmpegRecording(*dir, static_cast<int>(p.ScreenRecordingFps), *ffmpeg); !r) {
            VLOGT(Screen, "Screen recording failed to start: %s", r.error().message.c_str());
        }
    }
    if (p.ScreenshotEnabled) {
        auto stop = std::make_shared<StopSignal>();
        screenshotStop_ = stop;
        int64_t seconds = p.ScreenshotIntervalSec > 0 ? p.ScreenshotIntervalSec : 30;
        std::thread(screenshotLoop, stop, *dir, secondUnit_ * seconds, screenshotLimit_).detach();
    }
    VLOGT(Screen, "Recording started for session %s", sessionID.c_str());
    return {};
}

Result<void> ScreenService::startFFmpegRecording(const std::string& dir, int fps, const std::string& ffmpeg) {
    std::string out = dir + "/recording.mp4";
    if (fps <= 0) fps = 15;
    auto p = Process::start(ffmpeg, buildRecordingArgs(screenInput(std::getenv("DISPLAY")), fps, out), kFFmpegOptions);
    if (!p) return fail("ffmpeg start failed: " + p.error().message);
    std::shared_ptr<Process> proc = std::move(*p);
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    ffmpegCmd_ = proc;
    ffmpegInterrupted_ = interrupted;
    std::thread([proc, interrupted] {
        proc->wait();
        int st = proc->waitStatus();
        // ffmpeg ends with status 255 after finishing the file on our interrupt: a normal stop.
        bool stopped = *interrupted && WIFEXITED(st) && WEXITSTATUS(st) == 255;
        if (failed(st) && !stopped) VLOGT(Screen, "FFmpeg exited: %s", exitText(st).c_str());
    }).detach();
    VLOGT(Screen, "FFmpeg recording started: %s (fps=%d)", out.c_str(), fps);
    return {};
}

Result<void> ScreenService::StopRecording() {
    std::lock_guard lock(mu_);
    if (!isRecording_) return {};
    if (auto proc = std::move(ffmpegCmd_)) {
        // On SIGINT ffmpeg finishes the file; one still running 3 s later is killed.
        *ffmpegInterrupted_ = true;
        proc->signal(SIGINT);
        std::thread([proc] {
            if (!proc->waitFor(std::chrono::seconds(3))) proc->signalGroup(SIGKILL);
        }).detach();
    }
    if (auto stop = std::move(screenshotStop_)) stop->raise();
    isRecording_ = false;
    VLOGT(Screen, "Recording stopped");
    return {};
}

Result<bool> ScreenService::IsRecording() {
    std::lock_guard lock(mu_);
    return isRecording_;
}

Result<std::string> ScreenService::GetVideoPath(std::string sessionID) {
    return *prefs_.GetSessionsDir() + "/" + sessionID + "/screen/recording.mp4";
}

Result<std::vector<std::string>> ScreenService::GetScreenshots(std::string sessionID) {
    auto dir = screenDir(sessionID);
    if (!dir) return std::unexpected(dir.error());
    std::vector<std::string> out;
    bool noEntry = false;
    auto entries = listDir(*dir, &noEntry);
    if (!entries) {
        if (noEntry) return out;  // no screenshot taken yet
        return std::unexpected(entries.error());
    }
    for (const auto& e : *entries) {
        // The video lies in the same directory, so only .png files are taken.
        if (e.isDir || !e.name.ends_with(".png")) continue;
        out.push_back(*dir + "/" + e.name);
    }
    return out;
}

Result<std::string> ScreenService::TakeScreenshot(std::string sessionID) {
    auto dir = createScreenDir(sessionID);
    if (!dir) return std::unexpected(dir.error());
    std::string path = newScreenshotPath(*dir);
    if (auto r = captureScreenshot(path, screenshotLimit_); !r) return std::unexpected(r.error());
    return path;
}

}  // namespace vesko
