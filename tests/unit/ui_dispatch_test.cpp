// Jobs handed to the UI thread: they run on the thread of the running loop, and once
// the loop has ended they are dropped, never run on the thread that handed them over.
#include "shell/ui_dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vesko::shell;

namespace {

// The program's UI loop: the global default context, run by a thread of its own.
struct Loop {
    GMainContext* context = g_main_context_ref(g_main_context_default());
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread::id loopThread;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            loopThread = std::this_thread::get_id();
            g_main_loop_run(loop);
        });
        while (!g_main_loop_is_running(loop)) std::this_thread::yield();
    }
    void stop() {
        g_main_loop_quit(loop);
        thread.join();
    }
    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

}  // namespace

TEST(UiDispatch, JobsRunOnTheLoopThreadAndAreDroppedOnceItHasEnded) {
    Loop l;
    UiDispatch ui;
    l.start();
    std::thread::id ranOn;
    ui.run([&] { ranOn = std::this_thread::get_id(); }, true);
    EXPECT_EQ(ranOn, l.loopThread);

    // The loop ends; no thread owns the context any more, so GLib alone would run a job
    // right here on the calling thread.
    ui.close();
    l.stop();
    std::atomic<int> ran{0};
    std::thread worker([&] { ui.run([&] { ++ran; }, true); });
    worker.join();
    ui.run([&] { ++ran; }, false);
    EXPECT_EQ(ran.load(), 0);
}

TEST(UiDispatch, AJobQueuedBeforeTheEndIsDroppedToo) {
    Loop l;
    UiDispatch ui;
    l.start();
    std::atomic<int> ran{0};
    // The loop is busy with the first job while the second is queued and the end comes.
    std::atomic<bool> release{false};
    ui.run([&] {
        while (!release) std::this_thread::yield();
        ui.close();
    }, false);
    ui.run([&] { ++ran; }, false);
    release = true;
    l.stop();
    g_main_context_iteration(l.context, FALSE);  // whoever iterates the context later
    EXPECT_EQ(ran.load(), 0);
}
