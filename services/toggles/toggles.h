#pragma once
// The two toggles the entry point hands to the global shortcuts: show/hide the window
// and start/stop a recording.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "services/preferences/preferences.h"

namespace vesko {

// What the recording toggle needs of the speech-recognition service.
class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    virtual bool isTranscribing() = 0;
    virtual Result<void> startTranscription(const std::string& language) = 0;
    virtual Result<void> stopTranscription() = 0;
};

// What the window toggle needs of the main window.
class ToggleableWindow {
public:
    virtual ~ToggleableWindow() = default;
    virtual bool isVisible() = 0;
    virtual void showAndFocus() = 0;
    virtual void hide() = 0;
};

// Filled once when the window exists; empty until then.
struct WindowHolder {
    std::atomic<ToggleableWindow*> window{nullptr};
};

// Runs a toggle off the calling thread (the tray's menu runs on the UI thread, and a
// recording may take seconds to start). A press while one still runs is run after it,
// once each: a launch that was told its action was taken is not dropped. The destructor
// drops what is still waiting and waits for the one under way.
class ToggleRunner {
public:
    explicit ToggleRunner(std::function<void()> toggle) : toggle_(std::move(toggle)) {}
    ~ToggleRunner();
    ToggleRunner(const ToggleRunner&) = delete;
    ToggleRunner& operator=(const ToggleRunner&) = delete;
    void press();

private:
    void drain();

    std::function<void()> toggle_;
    std::mutex mu_;  // guards thread_, pending_, running_; never held while toggle_ runs
    std::jthread thread_;
    int pending_ = 0;
    bool running_ = false;
};

std::function<void()> makeShowWindow(WindowHolder& holder);
// Only one way: shows and focuses the window, hidden or not (vesko --show).
std::function<void()> makeRaiseWindow(WindowHolder& holder);
std::function<void()> makeToggleRecord(RecordingControl* recording, PreferencesService& prefs);
// Only one way: a start while a recording runs, or a stop while none does, does nothing.
std::function<void()> makeStartRecord(RecordingControl* recording, PreferencesService& prefs);
std::function<void()> makeStopRecord(RecordingControl* recording);

}  // namespace vesko
