#pragma once
// Two system-wide shortcuts, whether or not the window has the focus: one shows or hides
// the window, one starts or stops a recording. Their keys are the preferences
// `showAppShortcut` and `pushToTalkShortcut` ("" turns one off), rebound when saved.
// They are bound through the desktop portal where it offers global shortcuts (Wayland),
// through X11 key grabs in an X11 session, and otherwise not at all: the status says
// so, and the command line (vesko --toggle-recording) is the way left.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "services/hotkeys/shortcut_backend.h"
#include "services/preferences/preferences.h"
#include "shell/service.h"

typedef struct _GMainContext GMainContext;

namespace vesko {

struct HotkeyOptions {
    std::string appId;                    // told to the portal
    shell::EventSink* events = nullptr;   // "shortcuts:status" after each binding
    std::string busAddress;               // "" = the session bus
    bool useX11 = true;                   // X11 grabs allowed in an X11 session
};

// What the Settings view shows: how shortcuts are bound here and what came of each.
struct ShortcutStatus {
    std::string method;  // "portal", "x11" or "none"
    std::string detail;  // why there is none
    std::vector<ShortcutOutcome> shortcuts;  // ids "show-window", "toggle-recording"; off ones absent
};
Json toJson(const ShortcutStatus& s);

// Refuses preferences whose shortcuts cannot be bound: an unusable combination, or the
// same one for both.
Result<void> checkShortcuts(const Preferences& p);

class HotkeyService : public shell::Service {
public:
    // Either action may be empty; a press of its shortcut then does nothing.
    HotkeyService(PreferencesService& prefs, std::function<void()> showWindow, std::function<void()> toggleRecord,
                  HotkeyOptions options = {});
    ~HotkeyService() override;

    std::string serviceName() const override { return "HotkeyService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    Result<void> ServiceShutdown() override;

    // For the Settings view: toJson(status()).
    Result<Json> GetShortcutStatus() const;
    ShortcutStatus status() const;
    // Binds the preferences' shortcuts again when they changed. Any thread.
    void preferencesChanged();

    // The combinations bound so far, e.g. "Ctrl+Shift+N".
    std::vector<std::string> registered() const;
    // True once the first binding was tried (whatever came of it).
    bool registrationFinished() const;

    struct Listener;

private:
    void run();
    void chooseBackend();
    void rebind();
    void activated(const std::string& id);

    PreferencesService& prefs_;
    HotkeyOptions options_;
    std::map<std::string, std::shared_ptr<Listener>> listeners_;  // by id; fixed after the constructor
    // The shortcut thread's; backends live on it. contextMu_ guards the pointer against a
    // save arriving during shutdown; never held while waiting on the thread.
    std::mutex contextMu_;
    GMainContext* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<ShortcutBackend> backend_;  // shortcut thread only
    std::string boundPrefs_[2];                 // shortcut thread only: the texts last bound
    mutable std::mutex mu_;  // guards status_, finished_
    ShortcutStatus status_;
    bool finished_ = false;
};

}  // namespace vesko
