/*
 * Turns two shortcut preferences into system-wide key bindings and runs an action for each press.
 * One thread with its own GLib main context picks a backend, binds and waits; other threads reach
 * it only through stopping_ or a source queued on that context. A press goes from the backend
 * through activated to a Listener, which runs the action on another thread. What came of each
 * binding is kept in status_ under mu_ and sent out as an event.
 */
#include "services/hotkeys/hotkeys.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>

#include "core/log.h"
#include "services/hotkeys/portal_shortcuts.h"
#include "services/hotkeys/x11_shortcuts.h"

namespace vesko {

namespace {

struct Slot {
    const char* id;
    const char* description;
    const char* logName;  // as the log lines name it
};

// The index ties things together: 0 and 1 mean the same slot in slotPreference, boundPrefs_ and
// the constructor's actions, so a new order here must be made there too.
constexpr Slot kSlots[2] = {
    {"show-window", "Show or hide the window", "show/hide"},
    {"toggle-recording", "Start or stop recording", "toggle-record"},
};

std::string slotPreference(const Preferences& p, int i) { return i == 0 ? p.ShowAppShortcut : p.PushToTalkShortcut; }

}  // namespace

Result<void> checkShortcuts(const Preferences& p) {
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        std::string pref = slotPreference(p, i);
        if (pref.empty()) continue;
        auto parsed = parseShortcut(pref);
        if (!parsed) return fail(strf("%s: %s", kSlots[i].description, parsed.error().message.c_str()));
        texts[i] = parsed->text;
    }
    // Compares the parsed texts, not the raw preferences. A switched-off shortcut leaves its text
    // empty, so two empty preferences pass, while two that both parse to Ctrl+Shift+N are refused.
    if (!texts[0].empty() && texts[0] == texts[1]) {
        return fail(strf("Both shortcuts are %s: give each its own", texts[0].c_str()));
    }
    return {};
}

Json toJson(const ShortcutStatus& s) {
    Json list = Json::array();
    for (const auto& o : s.shortcuts) {
        list.push_back({{"id", o.id}, {"bound", o.bound}, {"trigger", o.trigger}, {"error", o.error}});
    }
    return {{"method", s.method}, {"detail", s.detail}, {"shortcuts", list}};
}

// Runs one shortcut's action on a thread of its own, once a press, so a slow recording
// start does not hold up the window toggle. Shared with its thread, which may outlive
// the service when an action is still running at shutdown.
struct HotkeyService::Listener {
    std::function<void()> action;
    std::mutex mu;  // guards pending, stopped, running
    std::condition_variable cv;
    // Presses not yet acted on. They are counted, not merged: two presses during a slow action run
    // it twice more afterwards.
    int pending = 0;
    bool stopped = false;
    bool running = true;

    void press() {
        std::lock_guard lock(mu);
        if (stopped) return;
        ++pending;
        cv.notify_all();
    }
    static void loop(std::shared_ptr<Listener> self) {
        std::unique_lock lock(self->mu);
        for (;;) {
            self->cv.wait(lock, [&] { return self->stopped || self->pending > 0; });
            // Looked at before pending is used, so a stop wins over queued presses.
            if (self->stopped) break;
            --self->pending;
            // The action runs without the lock; otherwise press would block its caller for as long
            // as the action takes, and stop could not time out.
            lock.unlock();
            if (self->action) self->action();
            lock.lock();
        }
        self->running = false;
        self->cv.notify_all();
    }
    // Stops taking presses; true when the thread ended within the wait.
    bool stop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu);
        stopped = true;
        pending = 0;
        cv.notify_all();
        return cv.wait_for(lock, wait, [&] { return !running; });
    }
};

HotkeyService::HotkeyService(PreferencesService& prefs, std::function<void()> showWindow,
                             std::function<void()> toggleRecord, HotkeyOptions options)
    : prefs_(prefs), options_(std::move(options)) {
    std::function<void()> actions[2] = {std::move(showWindow), std::move(toggleRecord)};
    for (int i = 0; i < 2; ++i) {
        auto l = std::make_shared<Listener>();
        l->action = std::move(actions[i]);
        listeners_[kSlots[i].id] = l;
    }
    status_.method = "none";
}

HotkeyService::~HotkeyService() {
    if (thread_.joinable()) ServiceShutdown();
}

void HotkeyService::bindMethods(shell::Binder& b) {
    b.method("GetShortcutStatus", this, &HotkeyService::GetShortcutStatus);
}

Result<void> HotkeyService::ServiceStartup(std::stop_token) {
    stopping_ = false;
    {
        // Made before the thread starts, so a preferences change that arrives early already has a
        // context to queue on.
        std::lock_guard c(contextMu_);
        context_ = g_main_context_new();
    }
    for (auto& [id, l] : listeners_) std::thread(Listener::loop, l).detach();
    thread_ = std::thread([this] { run(); });
    VLOGT(Hotkeys, "Service started");
    return {};
}

// The shortcut thread: owns the backend from its choice to its release.
void HotkeyService::run() {
    // GDBus delivers a signal on the context that was the thread's default when it was subscribed;
    // pushing this one first brings portal presses into the loop below.
    g_main_context_push_thread_default(context_);
    chooseBackend();
    rebind();
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    backend_.reset();  // releases the grabs or closes the portal session
    g_main_context_pop_thread_default(context_);
}

void HotkeyService::chooseBackend() {
    auto onPress = [this](const std::string& id) { activated(id); };
    PortalOptions portal;
    portal.appId = options_.appId;
    portal.busAddress = options_.busAddress;
    // Lets a shutdown cut short the wait for a portal answer, which would otherwise hold up the
    // join in ServiceShutdown.
    portal.cancel = &stopping_;
    auto viaPortal = PortalShortcuts::open(portal, onPress);
    if (viaPortal) {
        backend_ = std::move(*viaPortal);
        VLOGT(Hotkeys, "Global shortcuts through the desktop portal");
        return;
    }
    std::string why = viaPortal.error().message;
    if (options_.useX11 && isX11Session()) {
        auto viaX11 = X11Shortcuts::open(context_, onPress);
        if (viaX11) {
            backend_ = std::move(*viaX11);
            VLOGT(Hotkeys, "Global shortcuts through X11 key grabs (no portal: %s)", why.c_str());
            return;
        }
        why += "; " + viaX11.error().message;
    } else {
        why += "; not an X11 session";
    }
    // backend_ stays null on this path; rebind then reports the method "none" and each usable
    // shortcut as unbound.
    std::lock_guard lock(mu_);
    status_.detail = why;
    VLOGT(Hotkeys, "Global shortcuts are off (%s); bind \"vesko --toggle-recording\" in the desktop's keyboard settings",
          why.c_str());
}

// Shortcut thread only.
void HotkeyService::rebind() {
    const Preferences p = prefs_.get();
    std::vector<ShortcutRequest> requests;
    ShortcutStatus next;
    next.method = backend_ ? backend_->method() : "none";
    for (int i = 0; i < 2; ++i) {
        // Recorded before parsing, so an unusable text also counts as handled and is not tried
        // again until the preference changes.
        boundPrefs_[i] = slotPreference(p, i);
        if (boundPrefs_[i].empty()) {
            VLOGT(Hotkeys, "The %s shortcut is off", kSlots[i].logName);
            continue;
        }
        auto parsed = parseShortcut(boundPrefs_[i]);
        if (!parsed) {
            VLOG("[Hotkeys] Failed to register %s hotkey (%s): %s", kSlots[i].logName, boundPrefs_[i].c_str(),
                 parsed.error().message.c_str());
            // Listed ahead of the backend's outcomes: with a valid show-window and an unusable
            // toggle-recording, toggle-recording comes first. Look entries up by id, not by
            // position.
            next.shortcuts.push_back({kSlots[i].id, false, boundPrefs_[i], parsed.error().message});
            continue;
        }
        requests.push_back({kSlots[i].id, kSlots[i].description, *parsed});
    }
    std::vector<ShortcutOutcome> outcomes;
    // Called even with no requests: the portal backend closes its old session in bind, which is
    // how switching both shortcuts off takes effect.
    if (backend_) {
        outcomes = backend_->bind(requests);
    } else {
        for (const auto& r : requests) outcomes.push_back({r.id, false, r.shortcut.text, "no global shortcuts here"});
    }
    for (auto& o : outcomes) {
        const char* logName = o.id == kSlots[0].id ? kSlots[0].logName : kSlots[1].logName;
        if (o.bound) {
            VLOG("[Hotkeys] Registered %s: %s", logName, o.trigger.c_str());
        } else if (backend_) {
            VLOG("[Hotkeys] Failed to register %s hotkey (%s): %s", logName, o.trigger.c_str(), o.error.c_str());
        }
        next.shortcuts.push_back(std::move(o));
    }
    {
        std::lock_guard lock(mu_);
        // The reason was written by chooseBackend, which runs once per thread; without this copy
        // the new status would erase it.
        next.detail = status_.detail;
        status_ = next;
        finished_ = true;
    }
    // Sent after mu_ is released, so a receiver that asks for status() does not deadlock.
    if (options_.events) options_.events->emit("shortcuts:status", toJson(next));
}

void HotkeyService::activated(const std::string& id) {
    if (auto it = listeners_.find(id); it != listeners_.end()) it->second->press();
}

// A source of its own rather than g_main_context_invoke, which runs the rebind on the
// calling thread whenever the shortcut thread happens not to hold its context.
void HotkeyService::preferencesChanged() {
    std::lock_guard c(contextMu_);
    if (!context_) return;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](void* data) -> gboolean {
            auto* self = static_cast<HotkeyService*>(data);
            const Preferences p = self->prefs_.get();
            // Compared when the source runs, not when it is queued: after two quick saves the
            // first source binds the latest texts and the second finds nothing to do. Saves of
            // other preferences end here too.
            if (self->stopping_ || (slotPreference(p, 0) == self->boundPrefs_[0] &&
                                    slotPreference(p, 1) == self->boundPrefs_[1])) {
                return G_SOURCE_REMOVE;
            }
            self->rebind();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
}

Result<void> HotkeyService::ServiceShutdown() {
    if (thread_.joinable()) {
        // The flag goes first, so the woken loop sees it. A wakeup sent while the loop is not
        // blocked makes its next iteration return at once, so it is not lost.
        stopping_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
    }
    {
        std::lock_guard c(contextMu_);
        // Only after the join, since the thread iterates this context until it ends. Sources still
        // queued go with the last reference, and the null pointer turns later preferencesChanged
        // calls into no-ops.
        if (context_) g_main_context_unref(context_);
        context_ = nullptr;
    }
    {
        std::lock_guard lock(mu_);
        // From here registered() is empty, while method, detail and finished_ keep their values.
        status_.shortcuts.clear();
    }
    // An action still running is left to finish on its own thread: waiting for it here
    // could deadlock, since the window toggle waits for the UI thread we may be on.
    for (auto& [id, l] : listeners_) l->stop(std::chrono::milliseconds(500));
    VLOGT(Hotkeys, "Service stopped");
    return {};
}

ShortcutStatus HotkeyService::status() const {
    std::lock_guard lock(mu_);
    return status_;
}

Result<Json> HotkeyService::GetShortcutStatus() const { return toJson(status()); }

std::vector<std::string> HotkeyService::registered() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& o : status_.shortcuts) {
        if (o.bound) out.push_back(o.trigger);
    }
    return out;
}

bool HotkeyService::registrationFinished() const {
    std::lock_guard lock(mu_);
    return finished_;
}

}  // namespace vesko
