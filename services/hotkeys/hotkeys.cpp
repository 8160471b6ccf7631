#include "services/hotkeys/hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdint>

#include "core/log.h"
#include "services/hotkeys/x11_hotkeys.h"

namespace vesko {

namespace {

constexpr unsigned kShift = 1, kControl = 4;

struct Shortcut {
    const char* name;
    KeyCombo combo;
    const char* okLine;
    const char* failLine;
};

const Shortcut kShortcuts[2] = {
    {"Ctrl+Shift+N", {kControl | kShift, 0x6e}, "[Hotkeys] Registered show/hide: Ctrl+Shift+N",
     "[Hotkeys] Failed to register show/hide hotkey (Ctrl+Shift+N): %s"},
    {"Ctrl+Space", {kControl, 0x20}, "[Hotkeys] Registered toggle-record: Ctrl+Space",
     "[Hotkeys] Failed to register toggle-record hotkey (Ctrl+Space): %s"},
};

}  // namespace

// Runs one combination's action on a thread of its own, once a press, so a slow
// recording start does not hold up the window toggle. Shared with its thread, which
// may outlive the service when an action is still running at shutdown.
struct HotkeyService::Listener {
    std::function<void()> action;
    std::mutex mu;  // guards pending, stopped, running
    std::condition_variable cv;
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
            if (self->stopped) break;
            --self->pending;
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
                             std::function<void()> toggleRecord)
    : prefs_(prefs), showWindow_(std::move(showWindow)), toggleRecord_(std::move(toggleRecord)) {}

HotkeyService::~HotkeyService() {
    if (xThread_.joinable()) ServiceShutdown();
}

Result<void> HotkeyService::ServiceStartup(std::stop_token) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail(strf("eventfd: %s", std::strerror(errno)));
    xThread_ = std::thread([this] { registerHotkeys(); });
    VLOGT(Hotkeys, "Service started");
    return {};
}

// Owns the X connection from open to close: grabs, reads key presses until woken,
// then releases the grabs.
void HotkeyService::registerHotkeys() {
    auto opened = X11Hotkeys::open();
    if (!opened) {
        VLOGT(Hotkeys, "Global shortcuts are off: %s", opened.error().message.c_str());
        std::lock_guard lock(mu_);
        finished_ = true;
        return;
    }
    auto& keys = **opened;
    std::vector<std::pair<int, std::shared_ptr<Listener>>> active;
    const std::function<void()>* actions[2] = {&showWindow_, &toggleRecord_};
    for (int i = 0; i < 2; ++i) {
        auto grabbed = keys.grab(kShortcuts[i].combo);
        if (!grabbed) {
            VLOG(kShortcuts[i].failLine, grabbed.error().message.c_str());
            continue;
        }
        auto listener = std::make_shared<Listener>();
        listener->action = *actions[i];
        std::thread(Listener::loop, listener).detach();
        active.emplace_back(*grabbed, listener);
        {
            std::lock_guard lock(mu_);
            registered_.push_back(kShortcuts[i].name);
            listeners_.push_back(listener);
        }
        VLOG("%s", kShortcuts[i].okLine);
    }
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    pollfd fds[2] = {{keys.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        // Xlib may already hold events read off the socket; take those before sleeping.
        for (int index : keys.presses()) {
            for (auto& [grabIndex, listener] : active) {
                if (grabIndex == index) listener->press();
            }
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            VLOGT(Hotkeys, "X11 connection lost; global shortcuts are off");
            break;
        }
    }
    // The X11Hotkeys destructor releases the grabs and closes the connection.
}

Result<void> HotkeyService::ServiceShutdown() {
    if (xThread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
        xThread_.join();
        close(wakeFd_);
        wakeFd_ = -1;
    }
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mu_);
        listeners.swap(listeners_);
        registered_.clear();
    }
    // An action still running is left to finish on its own thread: waiting for it here
    // could deadlock, since the window toggle waits for the UI thread we may be on.
    for (auto& l : listeners) l->stop(std::chrono::milliseconds(500));
    VLOGT(Hotkeys, "Service stopped");
    return {};
}

std::vector<std::string> HotkeyService::registered() const {
    std::lock_guard lock(mu_);
    return registered_;
}

bool HotkeyService::registrationFinished() const {
    std::lock_guard lock(mu_);
    return finished_;
}

}  // namespace vesko
