#pragma once
// Global key combinations on an X11 display: passive grabs on the root window over a
// connection of our own. One thread owns an X11Hotkeys from open() to destruction;
// Xlib stays out of this header.
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

struct KeyCombo {
    unsigned modifiers = 0;   // X11 masks: Shift 1, Control 4
    unsigned long keysym = 0; // e.g. 0x6e for n
};

class X11Hotkeys {
public:
    // Connects to the display named by DISPLAY. Fails with a plain reason when there is
    // none (a Wayland session without XWayland).
    static Result<std::unique_ptr<X11Hotkeys>> open();
    ~X11Hotkeys();  // releases every grab and closes the connection
    X11Hotkeys(const X11Hotkeys&) = delete;
    X11Hotkeys& operator=(const X11Hotkeys&) = delete;

    // Grabs the combination as pressed with and without Caps Lock and Num Lock. When
    // another client holds any of them, nothing stays grabbed and the X error's text
    // is returned. The result is the combination's index for presses().
    Result<int> grab(KeyCombo combo);
    void ungrab(int index);

    // The connection's descriptor, to poll beside others.
    int fd() const;
    // Reads what arrived; returns the indexes of the combinations pressed, one entry a
    // press (a held key's auto-repeat is not a new press).
    std::vector<int> presses();

private:
    struct Impl;
    explicit X11Hotkeys(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesko
