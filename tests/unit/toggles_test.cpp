/*
 * Drives the recording and window actions against fakes, then checks the threads that carry such
 * work. makeToggleRecord and makeShowWindow return callables, and each call looks at the present
 * state and does the opposite, so the fakes keep real state for a second call to flip back. The
 * runner and pool tests hold a task on an atomic flag and poll counters up to a limit, instead of
 * trusting one fixed sleep.
 */
#include "services/toggles/toggles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "shell/worker_pool.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

struct FakeRecorder : RecordingControl {
    bool running = false;
    std::string startedWith;
    bool failNext = false;
    bool isTranscribing() override { return running; }
    Result<void> startTranscription(const std::string& language) override {
        // A refused start returns before startedWith and running change, so the next toggle still
        // sees a stopped recorder.
        if (failNext) return fail("failed to load ASR model: not installed");
        startedWith = language;
        running = true;
        return {};
    }
    Result<void> stopTranscription() override {
        if (failNext) return fail("not recording");
        running = false;
        return {};
    }
};

struct FakeWindow : ToggleableWindow {
    bool visible = true;
    // A count, not a flag, so that raising an already visible window leaves a trace.
    int focused = 0;
    bool isVisible() override { return visible; }
    void showAndFocus() override {
        visible = true;
        ++focused;
    }
    void hide() override { visible = false; }
};

}  // namespace

TEST(Toggles, RecordingToggleStartsInPreferredLanguageAndStops) {
    // A stored "de" reaches the recorder unchanged, while an empty preference becomes "auto".
    for (auto [pref, want] : {std::pair{"de", "de"}, std::pair{"", "auto"}}) {
        TempDir dir;
        PreferencesService prefs(dir.path());
        Preferences p = prefs.get();
        p.Language = pref;
        ASSERT_TRUE(prefs.SavePreferences(p));
        FakeRecorder rec;
        auto toggle = makeToggleRecord(&rec, prefs);
        toggle();
        EXPECT_TRUE(rec.running);
        EXPECT_EQ(rec.startedWith, want);
        toggle();
        EXPECT_FALSE(rec.running);
    }
}

TEST(Toggles, RecordingToggleLogsFailures) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    FakeRecorder rec;
    rec.failNext = true;
    auto toggle = makeToggleRecord(&rec, prefs);
    LogCapture log;
    toggle();
    EXPECT_NE(log.text().find("[Hotkey] Start recording error: failed to load ASR model: not installed"),
              std::string::npos);
    // The failed start left running false, so it is set by hand to send the next toggle down the
    // stop branch; failNext is still true and makes that fail too.
    rec.running = true;
    toggle();
    EXPECT_NE(log.text().find("[Hotkey] Stop recording error: not recording"), std::string::npos);
}

TEST(Toggles, WindowToggleDoesNothingBeforeTheWindowThenFlips) {
    WindowHolder holder;
    auto toggle = makeShowWindow(holder);
    toggle();  // empty holder: nothing happens, nothing crashes
    FakeWindow w;
    holder.window.store(&w);
    toggle();
    EXPECT_FALSE(w.visible);
    toggle();
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(w.focused, 1);
}

TEST(Toggles, RaiseShowsTheWindowWhetherHiddenOrNot) {
    WindowHolder holder;
    auto raise = makeRaiseWindow(holder);
    raise();  // empty holder: nothing happens
    FakeWindow w;
    holder.window.store(&w);
    raise();
    EXPECT_TRUE(w.visible);
    w.visible = false;
    raise();
    EXPECT_TRUE(w.visible);
    // The first raise met a visible window and focused it all the same, the second a hidden one:
    // two calls, two counts.
    EXPECT_EQ(w.focused, 2);
}

// Presses while one runs (launches handed over in a row) each run once, after it and
// never beside it.
TEST(Toggles, RunnerRunsPressesThatCameDuringARunAfterIt) {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0}, inside{0}, most{0};
    {
        ToggleRunner runner([&] {
            // inside counts the runs now in the job and most keeps the peak; two runs side by side
            // would raise it to 2.
            most = std::max(most.load(), ++inside);
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++runs;
            --inside;
        });
        runner.press();
        // The first run must be inside the job before the next presses, or they would not count as
        // coming during a run.
        for (int i = 0; i < 200 && inside == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(inside, 1);
        runner.press();
        runner.press();
        release = true;
        for (int i = 0; i < 2000 && runs < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(runs, 3);
        runner.press();  // after the thread ended: a fresh one
        for (int i = 0; i < 2000 && runs < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(most, 1);
}

TEST(WorkerPool, ASlowTaskDoesNotHoldUpOthers) {
    shell::WorkerPool pool(8);
    std::atomic<bool> release{false};
    std::atomic<int> quickDone{0};
    pool.submit([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++quickDone; });
    for (int i = 0; i < 2000 && quickDone < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(quickDone.load(), 5);
    // The first task spins until this is set, so it has to come before the pool is stopped.
    release = true;
    pool.stop();
    EXPECT_FALSE(pool.submit([] {}));
}
