// Shortcut texts as the Settings view and an edited preferences file give them: what
// binds (with its X11 and portal forms) and what is refused, in words the user reads.
#include "services/hotkeys/shortcut.h"

#include <gtest/gtest.h>

#include "services/hotkeys/hotkeys.h"

using namespace vesko;

namespace {

// The table mixes case, spaces and modifier order on purpose: " shift + ctrl + n " must give the
// same four results as "Ctrl+Shift+N". The text form puts Ctrl before Shift and Alt before Super
// whatever order was typed, and Return is shown as Enter.
TEST(Shortcut, ReadsCombinationsIntoEveryForm) {
    struct Case {
        const char* in;
        unsigned mods;
        // A letter's keysym stays the lower-case one even with Shift held: Ctrl+Shift+N gives
        // 0x6e, which is n, and Shift shows only in the modifiers.
        unsigned long keysym;
        const char* text;
        const char* trigger;
    } cases[] = {
        {"Ctrl+Shift+N", kModControl | kModShift, 0x6e, "Ctrl+Shift+N", "CTRL+SHIFT+n"},
        {"Ctrl+Space", kModControl, 0x20, "Ctrl+Space", "CTRL+space"},
        {" shift + ctrl + n ", kModControl | kModShift, 0x6e, "Ctrl+Shift+N", "CTRL+SHIFT+n"},
        {"Super+Alt+7", kModSuper | kModAlt, 0x37, "Alt+Super+7", "ALT+LOGO+7"},
        {"F9", 0, 0xffc6, "F9", "F9"},
        {"Shift+F12", kModShift, 0xffc9, "Shift+F12", "SHIFT+F12"},
        {"control+pageup", kModControl, 0xff55, "Ctrl+PageUp", "CTRL+Page_Up"},
        {"Alt+Return", kModAlt, 0xff0d, "Alt+Enter", "ALT+Return"},
    };
    for (const auto& c : cases) {
        auto s = parseShortcut(c.in);
        // Must stop the test here, since the lines below read the parsed value, which a refusal
        // does not have.
        ASSERT_TRUE(s) << c.in << ": " << s.error().message;
        EXPECT_EQ(s->modifiers, c.mods) << c.in;
        EXPECT_EQ(s->keysym, c.keysym) << c.in;
        EXPECT_EQ(s->text, c.text) << c.in;
        EXPECT_EQ(s->trigger, c.trigger) << c.in;
    }
}

// Shift does not count as enough of a modifier, because Shift+Space still types; F9 alone is
// accepted in the test above.
TEST(Shortcut, RefusesWhatCannotServeWithAReason) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {"", "A shortcut needs a key besides its modifiers"},
        {"Ctrl+", "A shortcut needs a key besides its modifiers"},
        {"Ctrl+Shift", "A shortcut needs a key besides its modifiers"},
        {"N", "N alone would be taken from typing: add Ctrl, Alt or Super"},
        {"Shift+Space", "Space alone would be taken from typing: add Ctrl, Alt or Super"},
        {"Ctrl+Ctrl+N", "Ctrl is named twice"},
        {"Hyper+N", "\"Hyper\" is not a modifier (Ctrl, Alt, Shift or Super)"},
        {"Ctrl+F25", "\"F25\" is not a key a shortcut can use"},
        {"Ctrl+é", "\"é\" is not a key a shortcut can use"},
    };
    for (const auto& c : cases) {
        auto s = parseShortcut(c.in);
        ASSERT_FALSE(s) << c.in;
        EXPECT_EQ(s.error().message, c.error) << c.in;
    }
}

TEST(Shortcut, PreferencesAreCheckedBeforeTheyAreSaved) {
    Preferences p = DefaultPreferences();
    EXPECT_TRUE(checkShortcuts(p));
    p.ShowAppShortcut = "";
    p.PushToTalkShortcut = "";
    EXPECT_TRUE(checkShortcuts(p));  // both off

    // The other shortcut is still empty, so this error can only come from this one, and the
    // message starts with the setting's label.
    p.PushToTalkShortcut = "Shift+R";
    EXPECT_EQ(checkShortcuts(p).error().message,
              "Start or stop recording: R alone would be taken from typing: add Ctrl, Alt or Super");
    // The two texts differ in case, so the clash is found only if the parsed shortcuts are
    // compared, not the strings.
    p.ShowAppShortcut = "ctrl+space";
    p.PushToTalkShortcut = "Ctrl+Space";
    EXPECT_EQ(checkShortcuts(p).error().message, "Both shortcuts are Ctrl+Space: give each its own");
}

}  // namespace
