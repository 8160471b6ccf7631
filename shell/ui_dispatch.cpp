#include "shell/ui_dispatch.h"

#include <glib.h>

#include <chrono>
#include <exception>
#include <future>

#include "core/log.h"

namespace vesko::shell {

void UiDispatch::run(std::function<void()> fn, bool wait) {
    if (closed_) return;
    if (g_main_context_is_owner(context_ ? context_ : g_main_context_default())) {
        fn();
        return;
    }
    if (!wait) {
        // Nobody waits: no promise to make.
        struct Task {
            UiDispatch* self;
            std::function<void()> fn;
        };
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            +[](gpointer p) -> gboolean {
                auto* t = static_cast<Task*>(p);
                try {
                    if (!t->self->closed_) t->fn();
                } catch (const std::exception& e) {
                    VLOGT(App, "UI task failed: %s", e.what());
                }
                return G_SOURCE_REMOVE;
            },
            new Task{this, std::move(fn)}, +[](gpointer p) { delete static_cast<Task*>(p); });
        return;
    }
    struct Job {
        UiDispatch* self;
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* job = new Job{this, std::move(fn), {}};
    auto fut = job->done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            try {
                if (!j->self->closed_) j->fn();
            } catch (const std::exception& e) {
                VLOGT(App, "UI task failed: %s", e.what());
            }
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        job, +[](gpointer p) { delete static_cast<Job*>(p); });
    // Bounded: a job queued just before the loop ends is never run.
    if (wait) fut.wait_for(std::chrono::seconds(2));
}

}  // namespace vesko::shell
