#pragma once
// Shortcuts through the desktop portal's GlobalShortcuts interface: the one way a
// program gets system-wide keys on Wayland (KDE Plasma, recent GNOME, Hyprland). The
// desktop may ask the user and may bind other keys than the ones preferred.
//
// Lives on one thread: the one whose thread-default GMainContext was current at open();
// the portal's answers and key presses arrive there, and bind() waits on it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"
#include "services/hotkeys/shortcut_backend.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vesko {

struct PortalOptions {
    std::string appId;          // the installed .desktop file's name, without ".desktop"
    std::string busAddress;     // "" = the session bus (core/session_bus.h)
    std::chrono::milliseconds replyTimeout{120000};  // the desktop may be asking the user
    const std::atomic<bool>* cancel = nullptr;       // ends a wait for the portal early
};

class PortalShortcuts : public ShortcutBackend {
public:
    // Fails when there is no session bus or its portal has no GlobalShortcuts.
    static Result<std::unique_ptr<PortalShortcuts>> open(const PortalOptions& options, ActivatedFn activated);
    ~PortalShortcuts() override;

    const char* method() const override { return "portal"; }
    std::vector<ShortcutOutcome> bind(const std::vector<ShortcutRequest>& requests) override;

private:
    PortalShortcuts(GDBusConnection* bus, PortalOptions options, ActivatedFn activated);
    Result<GVariant*> request(const char* method, GVariant* parameters, const std::string& token);
    Result<std::string> createSession();
    void closeSession();
    static void onActivated(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                            void* self);

    GDBusConnection* bus_;
    PortalOptions options_;
    ActivatedFn activated_;
    unsigned activatedSubscription_ = 0;
    std::string requestPrefix_;  // /org/freedesktop/portal/desktop/request/<sender>/
    std::string session_;        // the session's object path, "" when none
    unsigned tokens_ = 0;
};

}  // namespace vesko
