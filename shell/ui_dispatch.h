#pragma once
// Hands jobs to the thread that runs a GLib main loop. Once that loop has ended, jobs
// are dropped: GLib would otherwise run them on the calling thread (no loop owns the
// context then), where they would touch a window already destroyed.
#include <atomic>
#include <functional>

typedef struct _GMainContext GMainContext;

namespace vesko::shell {

class UiDispatch {
public:
    // context nullptr: the default main context.
    explicit UiDispatch(GMainContext* context = nullptr) : context_(context) {}

    // Runs fn on the loop's thread (at once when already there); wait: until it has run,
    // at most 2 s. Any thread.
    void run(std::function<void()> fn, bool wait);
    // From now on jobs are dropped, queued ones included. Call on the loop's thread when
    // the loop ends (or is about to).
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    GMainContext* context_;
    std::atomic<bool> closed_{false};
};

}  // namespace vesko::shell
