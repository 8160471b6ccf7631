/*
 * Runs toggles one after another on a worker thread, and builds the callbacks that act on the
 * window and the recording. A press raises a count under the mutex and starts a thread when none
 * is draining; the thread takes presses off until the count is zero. The callbacks keep references
 * and raw pointers, so the holder, the preferences and the recording control must outlive them.
 */
#include "services/toggles/toggles.h"

#include "core/log.h"

namespace vesko {

ToggleRunner::~ToggleRunner() {
    std::jthread last;
    {
        std::lock_guard g(mu_);
        pending_ = 0;
        // Moved out so that the join below happens without mu_: drain takes the lock again after
        // the toggle under way, and joining while holding it would deadlock.
        last = std::move(thread_);
    }
    if (last.joinable()) last.join();
}

void ToggleRunner::press() {
    std::lock_guard g(mu_);
    ++pending_;
    if (running_) return;  // the thread under way takes it
    running_ = true;
    if (thread_.joinable()) thread_.join();  // ended: running_ was false
    thread_ = std::jthread([this] { drain(); });
}

void ToggleRunner::drain() {
    std::unique_lock g(mu_);
    while (pending_ > 0) {
        --pending_;
        g.unlock();
        toggle_();
        g.lock();
    }
    // Cleared under the same lock that saw the count at zero, so a press is either seen by the
    // loop or finds running_ false and starts a new thread.
    running_ = false;
}

std::function<void()> makeShowWindow(WindowHolder& holder) {
    return [&holder] {
        // Loaded at every call, so the callback may be built before the window exists.
        ToggleableWindow* w = holder.window.load();
        if (!w) return;
        if (w->isVisible()) {
            w->hide();
        } else {
            w->showAndFocus();
        }
    };
}

std::function<void()> makeRaiseWindow(WindowHolder& holder) {
    return [&holder] {
        if (ToggleableWindow* w = holder.window.load()) w->showAndFocus();
    };
}

namespace {

void stopRecord(RecordingControl* recording) {
    if (auto r = recording->stopTranscription(); !r) {
        VLOGT(Hotkey, "Stop recording error: %s", r.error().message.c_str());
    }
}

void startRecord(RecordingControl* recording, PreferencesService& prefs) {
    std::string language = prefs.get().Language;
    if (language.empty()) language = "auto";
    if (auto r = recording->startTranscription(language); !r) {
        VLOGT(Hotkey, "Start recording error: %s", r.error().message.c_str());
    }
}

}  // namespace

std::function<void()> makeToggleRecord(RecordingControl* recording, PreferencesService& prefs) {
    return [recording, &prefs] {
        if (!recording) return;
        if (recording->isTranscribing()) {
            stopRecord(recording);
        } else {
            startRecord(recording, prefs);
        }
    };
}

std::function<void()> makeStartRecord(RecordingControl* recording, PreferencesService& prefs) {
    return [recording, &prefs] {
        if (recording && !recording->isTranscribing()) startRecord(recording, prefs);
    };
}

std::function<void()> makeStopRecord(RecordingControl* recording) {
    return [recording] {
        if (recording && recording->isTranscribing()) stopRecord(recording);
    };
}

}  // namespace vesko
