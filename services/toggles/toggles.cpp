#include "services/toggles/toggles.h"

#include "core/log.h"

namespace vesko {

ToggleRunner::~ToggleRunner() {
    std::lock_guard g(mu_);
    if (thread_.joinable()) thread_.join();
}

void ToggleRunner::press() {
    std::lock_guard g(mu_);
    if (busy_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();  // ended: busy_ was false
    thread_ = std::jthread([this] {
        toggle_();
        busy_ = false;
    });
}

std::function<void()> makeShowWindow(WindowHolder& holder) {
    return [&holder] {
        ToggleableWindow* w = holder.window.load();
        if (!w) return;
        if (w->isVisible()) {
            w->hide();
        } else {
            w->showAndFocus();
        }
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
