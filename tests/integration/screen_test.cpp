// Screen capture with the real ffmpeg against a private Xvfb display: a video that
// ffprobe reads, periodic and requested screenshots, the refusals (no ffmpeg, a bad or
// missing session, a second start), what GetScreenshots lists, and an ffmpeg that never
// outlives us.
#include "services/screen/screen.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "core/fsutil.h"
#include "tests/integration/child_survives.h"
#include "tests/integration/x11_test_util.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Returns what the command prints on standard output, with its newlines, so callers compare
// against text such as "h264\n". The exit status is dropped: a command that fails without
// printing, or that popen could not start, comes back as an empty string.
std::string readCommand(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        std::array<char, 256> buf;
        while (fgets(buf.data(), buf.size(), f)) out += buf.data();
        pclose(f);
    }
    return out;
}

// Polls every 20 ms until cond holds or the limit has passed. A cond that is running is never
// interrupted, so a slow one can overrun the limit.
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return cond();
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x_.ok()) {
            VESKO_MISSING_ENVIRONMENT("Xvfb could not start");
        }
    }
    // Starts from the saved preferences, so the fields not named here keep their values. A failed
    // ASSERT leaves only this helper: the calling test goes on, already marked as failed.
    void setPrefs(bool video, bool shots, int64_t fps, int64_t interval) {
        Preferences p = prefs_.get();
        p.ScreenRecordingEnabled = video;
        p.ScreenshotEnabled = shots;
        p.ScreenRecordingFps = fps;
        p.ScreenshotIntervalSec = interval;
        ASSERT_TRUE(prefs_.SavePreferences(p));
    }
    // Only builds the path and creates nothing, so tests can use it to check that a folder is
    // absent.
    std::string screenDir(const std::string& id) { return *prefs_.GetSessionsDir() + "/" + id + "/screen"; }
    // A session's folder, as the session store made it: capture goes only into one.
    void session(const std::string& id) { fs::create_directories(*prefs_.GetSessionsDir() + "/" + id); }
    // An ffmpeg first on PATH that notes its pid in pidFile and never ends.
    std::string hangingFFmpeg(const std::string& pidFile) {
        std::string bin = dir_.path() + "/hanging-bin";
        // The shell writes its own pid, and exec keeps that pid for sleep, so pidFile names the
        // very process that has to be killed.
        writeText(bin + "/ffmpeg", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
        fs::permissions(bin + "/ffmpeg", fs::perms(0755));
        // The old PATH stays behind the new folder, as the script still has to find sleep there.
        return bin + ":" + std::getenv("PATH");
    }

    x11test::Xvfb x_;
    TempDir dir_;
    // Must stay below dir_: members are built in the order they are declared, and this one reads
    // dir_.path().
    PreferencesService prefs_{dir_.path()};
};

TEST_F(ScreenTest, ThreeSecondsOfVideoGiveAnMP4OfAboutThreeSeconds) {
    // An fps of 0 falls back to 15, which the start's log line further down confirms.
    setPrefs(true, false, 0, 0);
    ScreenService screen(prefs_);
    session("s1");
    LogCapture log;
    ASSERT_TRUE(screen.StartRecording("s1"));
    EXPECT_TRUE(*screen.IsRecording());
    // No folder was made for s2, yet the answer is about the active recording: that check comes
    // before the one for the session.
    EXPECT_EQ(screen.StartRecording("s2").error().message, "screen recording already active");
    EXPECT_FALSE(fs::exists(screenDir("s2")));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(screen.StopRecording());
    EXPECT_FALSE(*screen.IsRecording());

    std::string mp4 = *screen.GetVideoPath("s1");
    EXPECT_EQ(mp4, screenDir("s1") + "/recording.mp4");
    EXPECT_NE(log.text().find("[Screen] FFmpeg recording started: " + mp4 + " (fps=15)"), std::string::npos);
    // The file is readable once ffmpeg finished it after the interrupt.
    std::string duration;
    // The result can be ignored, as duration stays empty when the wait runs out and the ASSERT
    // below catches it.
    waitUntil([&] {
        duration = readCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mp4 + "' 2>/dev/null");
        return !duration.empty();
    }, 5s);
    ASSERT_FALSE(duration.empty()) << "ffprobe could not read " << mp4;
    EXPECT_NEAR(std::stod(duration), 3.0, 0.8);
    std::string codec = readCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + mp4 + "'");
    EXPECT_EQ(codec, "h264\n");
    // Leaves time for a late exit message to reach the log; without the pause its absence would
    // prove little.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.text().find("[Screen] FFmpeg exited"), std::string::npos) << "a normal stop logged as a failure";
    EXPECT_TRUE(*screen.GetScreenshots("s1") == std::vector<std::string>{});
}

TEST_F(ScreenTest, PeriodicScreenshotsStartOneIntervalInAndEndAtStop) {
    setPrefs(false, true, 0, 1);
    // One "second" of the interval lasts 300 ms. A capture itself takes a few seconds
    // (ffmpeg probes its input first), so ticks are missed and dropped meanwhile.
    ScreenService screen(prefs_, 300ms);
    session("s1");
    ASSERT_TRUE(screen.StartRecording("s1"));
    EXPECT_TRUE(fs::is_directory(screenDir("s1")));
    // Half of the 300 ms interval, so no tick can be due yet.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(screen.GetScreenshots("s1")->empty()) << "the first one comes one interval after the start";
    ASSERT_TRUE(waitUntil([&] { return screen.GetScreenshots("s1")->size() >= 2; }, 20s));
    ASSERT_TRUE(screen.StopRecording());
    // A capture under way at the stop still lands; none starts after it.
    std::this_thread::sleep_for(7s);
    auto shots = *screen.GetScreenshots("s1");
    // Another second holds about three intervals of 300 ms, enough for a timer that still ran to
    // show itself.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(screen.GetScreenshots("s1")->size(), shots.size()) << "screenshots went on after the stop";
    EXPECT_FALSE(fs::exists(screenDir("s1") + "/recording.mp4"));
    for (const auto& s : shots) {
        EXPECT_EQ(readCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width -of csv=p=0 '" + s + "'"),
                  "png,640\n") << s;
    }
    // Same-second captures are kept side by side, not replaced.
    std::set<std::string> unique(shots.begin(), shots.end());
    // The set drops repeated paths, so equal sizes mean that each capture got a name of its own.
    EXPECT_EQ(unique.size(), shots.size());
}

TEST_F(ScreenTest, TakeScreenshotAndWhatGetScreenshotsLists) {
    ScreenService screen(prefs_);
    // A well-formed id without a folder gives an empty list, not an error; malformed ids are
    // refused instead.
    EXPECT_TRUE(screen.GetScreenshots("none")->empty());
    session("s1");
    auto shot = screen.TakeScreenshot("s1");
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_TRUE(fs::is_regular_file(*shot));
    std::string dir = screenDir("s1");
    writeText(dir + "/recording.mp4", "");
    writeText(dir + "/UPPER.PNG", "");
    fs::create_directories(dir + "/folder.png");
    writeText(dir + "/screenshot_20000101_000000.png", "");
    // The video, the upper-case extension and the folder are left out. The file stamped 2000 was
    // written after the real shot yet comes first, so the order is not that of writing.
    EXPECT_EQ(*screen.GetScreenshots("s1"), (std::vector<std::string>{dir + "/screenshot_20000101_000000.png", *shot}));
}

TEST_F(ScreenTest, RefusalsCreateNothing) {
    ScreenService screen(prefs_);
    std::string sessions = *prefs_.GetSessionsDir();
    for (const char* id : {"", ".", "..", "../x", "a/b"}) {
        EXPECT_FALSE(screen.StartRecording(id)) << id;
        EXPECT_FALSE(screen.TakeScreenshot(id)) << id;
        EXPECT_FALSE(screen.GetScreenshots(id)) << id;
    }
    EXPECT_FALSE(*screen.IsRecording());
    EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
    // Not even the parent folder was made, neither by the refusals nor by asking for its path.
    EXPECT_FALSE(fs::exists(sessions));

    session("s1");
    std::string path = std::getenv("PATH");
    // PATH is restored before the first ASSERT below, because a failing one returns at once and
    // would leave the tests that follow without a PATH.
    setenv("PATH", "", 1);
    auto r = screen.StartRecording("s1");
    // Read before TakeScreenshot runs, so a folder found here could only come from StartRecording.
    bool created = fs::exists(screenDir("s1"));
    auto t = screen.TakeScreenshot("s1");
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ffmpeg not found in PATH: install ffmpeg for screen recording");
    EXPECT_FALSE(*screen.IsRecording());
    EXPECT_FALSE(created);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "screenshot capture failed: ffmpeg not found in PATH: install ffmpeg for screen recording");

    LogCapture log;
    // Stopping with nothing running succeeds, but logs no stop.
    EXPECT_TRUE(screen.StopRecording());
    EXPECT_TRUE(screen.ServiceShutdown());
    EXPECT_EQ(log.text().find("[Screen] Recording stopped"), std::string::npos);
    EXPECT_NE(log.text().find("[Screen] Service stopped"), std::string::npos);
}

}  // namespace

// A session deleted meanwhile (or never made) gets no folder back from a capture.
TEST_F(ScreenTest, OnlyIntoASessionThatExists) {
    setPrefs(false, false, 0, 0);
    ScreenService screen(prefs_);
    std::string sessions = *prefs_.GetSessionsDir();
    fs::create_directories(dir_.path() + "/elsewhere");
    fs::create_directories(sessions);
    fs::create_directory_symlink(dir_.path() + "/elsewhere", sessions + "/linked");
    // "linked" leads to a real folder outside the sessions, and is refused just like the missing
    // one; following it would put captures in elsewhere.
    for (const char* id : {"gone", "linked"}) {
        SCOPED_TRACE(id);
        auto r = screen.StartRecording(id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, std::string("session not found: ") + id);
        EXPECT_FALSE(*screen.IsRecording());
        auto t = screen.TakeScreenshot(id);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, std::string("session not found: ") + id);
    }
    EXPECT_FALSE(fs::exists(sessions + "/gone"));
    EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
    session("here");
    // Video and screenshots are both off, and the start still succeeds and makes the screen
    // folder.
    EXPECT_TRUE(screen.StartRecording("here"));
    EXPECT_TRUE(fs::is_directory(screenDir("here")));
    EXPECT_TRUE(screen.StopRecording());
}

// A grab that never ends is killed at the limit, its process gone.
TEST_F(ScreenTest, AScreenshotThatHangsIsKilledAtItsLimit) {
    std::string pidFile = dir_.path() + "/ffmpeg.pid";
    std::string path = std::getenv("PATH");
    setenv("PATH", hangingFFmpeg(pidFile).c_str(), 1);
    // The second argument is the length of one interval second, the third the time limit for a
    // single screenshot.
    ScreenService screen(prefs_, 1s, 300ms);
    session("s1");
    auto started = std::chrono::steady_clock::now();
    auto r = screen.TakeScreenshot("s1");
    auto took = std::chrono::steady_clock::now() - started;
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "screenshot capture failed: no picture within 300 ms");
    // The fake ffmpeg sleeps for 60 s, so a return within 10 s means that it was not waited out.
    EXPECT_LT(took, 10s);
    // Without a pid file the value is 0, and the ASSERT ends the test before that pid is looked
    // up.
    pid_t pid = std::stoi(readFile(pidFile).value_or("0"));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(running(pid));
}

// Killed with SIGKILL, as a crash or `kill -9` ends the program: neither the recording's
// ffmpeg nor a screenshot's goes on without us.
TEST_F(ScreenTest, FFmpegEndsWhenTheProgramIsKilled) {
    setPrefs(true, false, 0, 0);
    session("s1");
    std::string pidFile = dir_.path() + "/ffmpeg.pid";
    std::string hanging = hangingFFmpeg(pidFile);
    struct Case {
        const char* name;
        std::function<void(ScreenService&)> start;
    } cases[] = {
        {"recording", [](ScreenService& s) { (void)s.StartRecording("s1"); }},
        {"screenshot",
         [&](ScreenService& s) {
             // Set inside the process that gets killed, so the test's own PATH stays as it was.
             // The hanging ffmpeg keeps the capture under way until the kill.
             setenv("PATH", hanging.c_str(), 1);
             // TakeScreenshot blocks until it has a picture or gives up, so it runs on its own
             // thread and the start can return. The reference stays valid because the service is
             // never freed.
             std::thread([&s] { (void)s.TakeScreenshot("s1"); }).detach();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KillOutcome k = killAfterStart([&] {
            auto* screen = new ScreenService(prefs_);  // never freed: the kill ends the child
            c.start(*screen);
        });
        // Without this check, a start that launched no ffmpeg would also leave no survivors and
        // pass.
        EXPECT_EQ(k.started.size(), 1u);
        EXPECT_TRUE(k.survivors.empty()) << "ffmpeg went on after we were killed";
    }
}
