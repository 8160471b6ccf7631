/*
 * Grabs key combinations on the X root window and turns the key events that follow into indexes.
 * grab() appends an entry to a list, and its position there is the index presses() reports;
 * entries are marked inactive but not erased, so indexes stay valid. The server reports a refused
 * grab later, as an error event, so grab() collects errors through process-wide state under a
 * mutex, between two round trips.
 */
#include "services/hotkeys/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <mutex>

#include "core/strings.h"

namespace vesko {

namespace {

// The error handler is process-wide (the window's own connection shares it), so a grab
// installs a handler that takes only its own connection's errors and hands every other
// error to the handler it replaced. grabMu serialises grabs of all instances.
std::mutex grabMu;
Display* grabDisplay = nullptr;
int grabError = 0;
XErrorHandler previousHandler = nullptr;

int onGrabError(Display* d, XErrorEvent* e) {
    if (d == grabDisplay) {
        if (!grabError) grabError = e->error_code;
        return 0;
    }
    return previousHandler ? previousHandler(d, e) : 0;
}

// Num Lock sits on whichever modifier the keyboard map puts it; Mod2 on most.
unsigned numLockMask(Display* d) {
    unsigned mask = 0;
    KeyCode numLock = XKeysymToKeycode(d, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return Mod2Mask;
    // An unused slot of the map holds 0, so a key code of 0, meaning no Num Lock key, must not be
    // searched for.
    for (int mod = 0; mod < 8 && numLock; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            // Each row lists the keys of one modifier, and the row number is its mask bit: row 4
            // gives 1 << 4, which is Mod2Mask.
            if (map->modifiermap[mod * map->max_keypermod + k] == numLock) mask = 1u << mod;
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

}  // namespace

struct X11Hotkeys::Impl {
    Display* display = nullptr;
    Window root = 0;
    unsigned numLock = Mod2Mask;
    struct Grab {
        KeyCode code = 0;
        unsigned modifiers = 0;
        bool active = false;
        bool held = false;
    };
    std::vector<Grab> grabs;

    // A passive grab matches the modifiers exactly, so each lock state needs its own. Control (4)
    // with Num Lock on Mod2 gives 4, 6, 20 and 22.
    std::vector<unsigned> lockVariants() const { return {0, LockMask, numLock, LockMask | numLock}; }

    void ungrabVariants(const Grab& g) {
        for (unsigned v : lockVariants()) XUngrabKey(display, g.code, g.modifiers | v, root);
    }
};

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<X11Hotkeys>> X11Hotkeys::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("no X11 display: DISPLAY is not set");
    Display* d = XOpenDisplay(name);
    if (!d) return fail(strf("cannot open X11 display \"%s\"", name));
    auto impl = std::make_unique<Impl>();
    impl->display = d;
    impl->root = DefaultRootWindow(d);
    impl->numLock = numLockMask(d);
    // Without this a held key sends release/press pairs, each looking like a new press.
    XkbSetDetectableAutoRepeat(d, True, nullptr);
    return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(impl)));
}

X11Hotkeys::~X11Hotkeys() {
    for (size_t i = 0; i < impl_->grabs.size(); ++i) ungrab(static_cast<int>(i));
    XSync(impl_->display, False);
    XCloseDisplay(impl_->display);
}

Result<int> X11Hotkeys::grab(KeyCombo combo) {
    Impl::Grab g;
    g.code = XKeysymToKeycode(impl_->display, combo.keysym);
    if (!g.code) return fail(strf("no key for keysym 0x%lx on this keyboard", combo.keysym));
    g.modifiers = combo.modifiers;

    int error = 0;
    {
        std::lock_guard lock(grabMu);
        // Brings in errors of earlier requests while the old handler is still installed, so they
        // are not taken for a refused grab.
        XSync(impl_->display, False);
        grabDisplay = impl_->display;
        grabError = 0;
        previousHandler = XSetErrorHandler(onGrabError);
        for (unsigned v : impl_->lockVariants()) {
            XGrabKey(impl_->display, g.code, g.modifiers | v, impl_->root, False, GrabModeAsync, GrabModeAsync);
        }
        // XGrabKey only queues its request; this waits for the server, so grabError is settled
        // before it is read.
        XSync(impl_->display, False);
        if (grabError) {
            // Drop the variants that did succeed, so a refused combination holds nothing.
            impl_->ungrabVariants(g);
            XSync(impl_->display, False);
        }
        error = grabError;
        XSetErrorHandler(previousHandler);
        grabDisplay = nullptr;
    }
    if (error) {
        char text[256] = {0};
        XGetErrorText(impl_->display, error, text, sizeof text);
        return fail(text);
    }
    g.active = true;
    impl_->grabs.push_back(g);
    return static_cast<int>(impl_->grabs.size() - 1);
}

void X11Hotkeys::ungrab(int index) {
    if (index < 0 || static_cast<size_t>(index) >= impl_->grabs.size()) return;
    auto& g = impl_->grabs[index];
    if (!g.active) return;
    impl_->ungrabVariants(g);
    XFlush(impl_->display);
    g.active = false;
}

int X11Hotkeys::fd() const { return ConnectionNumber(impl_->display); }

std::vector<int> X11Hotkeys::presses() {
    std::vector<int> out;
    const unsigned locks = LockMask | impl_->numLock;
    // Empties the queue, because events left in Xlib's memory would not wake a poll on fd().
    while (XPending(impl_->display) > 0) {
        XEvent e;
        XNextEvent(impl_->display, &e);
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        for (size_t i = 0; i < impl_->grabs.size(); ++i) {
            auto& g = impl_->grabs[i];
            if (!g.active || e.xkey.keycode != g.code) continue;
            // With Num Lock on Mod2, state 20 becomes 4 and matches Control. A release counts
            // whatever the modifiers, since Control may come up before the key; otherwise held
            // would stay set and swallow the next press.
            if ((e.xkey.state & ~locks) != g.modifiers && e.type == KeyPress) continue;
            if (e.type == KeyRelease) {
                g.held = false;
            } else if (!g.held) {
                g.held = true;
                out.push_back(static_cast<int>(i));
            }
        }
    }
    return out;
}

}  // namespace vesko
