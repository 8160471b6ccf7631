#pragma once
// A key combination as people write it ("Ctrl+Shift+N") and as each way of binding it
// needs it: X11 modifier masks and key symbol, or the portal's trigger text.
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

struct Shortcut {
    unsigned modifiers = 0;     // X11 masks: Shift 1, Control 4, Alt (Mod1) 8, Super (Mod4) 64
    unsigned long keysym = 0;   // X11 key symbol, e.g. 0x6e for n
    std::string text;           // canonical form: "Ctrl+Shift+N"
    std::string trigger;        // the portal's form: "CTRL+SHIFT+n"
};

inline constexpr unsigned kModShift = 1, kModControl = 4, kModAlt = 8, kModSuper = 64;

// Reads "Ctrl+Shift+N", "alt+f5", "Super+Space". Refuses what cannot serve as a
// system-wide shortcut (no key, an unknown key, a letter with no Ctrl, Alt or Super),
// with a text the Settings view shows as it stands.
Result<Shortcut> parseShortcut(std::string_view text);

}  // namespace vesko
