#pragma once
// What the shortcut service needs of a way to bind keys system-wide: the desktop
// portal or X11 key grabs. A backend lives on the shortcut service's thread, whose
// thread-default GMainContext delivers its key presses.
#include <functional>
#include <string>
#include <vector>

#include "services/hotkeys/shortcut.h"

namespace vesko {

struct ShortcutRequest {
    std::string id;           // "show-window", "toggle-recording"
    std::string description;  // what the desktop shows beside the key
    Shortcut shortcut;
};

struct ShortcutOutcome {
    std::string id;
    bool bound = false;
    std::string trigger;  // the combination in force, as the desktop names it
    std::string error;    // why it is not bound
};

// Told the id of a shortcut each time it is pressed.
using ActivatedFn = std::function<void(const std::string& id)>;

class ShortcutBackend {
public:
    virtual ~ShortcutBackend() = default;  // releases every binding
    virtual const char* method() const = 0;  // "portal" or "x11"
    // Replaces every binding with these (none: all released).
    virtual std::vector<ShortcutOutcome> bind(const std::vector<ShortcutRequest>& requests) = 0;
};

}  // namespace vesko
