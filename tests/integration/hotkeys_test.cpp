// Global shortcuts against a real X server (Xvfb), pressed with xdotool: both
// combinations, Num Lock on, a combination held by another client, release at shutdown,
// and a session without a display.
#include "services/hotkeys/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/unit/test_util.h"
#include "tests/integration/fake_portal.h"
#include "tests/integration/x11_test_util.h"

#include <X11/keysym.h>

using namespace vesko;
using namespace std::chrono_literals;

namespace {

template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Another X client, as a second program that wants the same keys would be.
class OtherClient {
public:
    OtherClient() : d_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (d_) XCloseDisplay(d_);
    }
    // Grabs keysym+modifiers with every Caps/Num Lock variant; false on any refusal.
    bool grab(unsigned long keysym, unsigned modifiers) {
        static bool refused;
        refused = false;
        auto prev = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
            refused = true;
            return 0;
        });
        KeyCode code = XKeysymToKeycode(d_, keysym);
        for (unsigned v : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            XGrabKey(d_, code, modifiers | v, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
        }
        XSync(d_, False);
        XSetErrorHandler(prev);
        return !refused;
    }
    void release(unsigned long keysym, unsigned modifiers) {
        XUngrabKey(d_, XKeysymToKeycode(d_, keysym), AnyModifier, DefaultRootWindow(d_));
        XSync(d_, False);
    }

private:
    Display* d_;
};

struct Counters {
    std::atomic<int> show{0};
    std::atomic<int> record{0};
};

class HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x_.ok()) {
            VESKO_MISSING_ENVIRONMENT("Xvfb could not start");
        }
    }
    // No portal on this bus: X11 grabs, as in an X11 session without one.
    std::unique_ptr<HotkeyService> start(Counters& c) {
        HotkeyOptions o;
        o.busAddress = "unix:path=" + dir_.path() + "/no-bus";
        auto s = std::make_unique<HotkeyService>(prefs_, [&c] { ++c.show; }, [&c] { ++c.record; }, o);
        EXPECT_TRUE(s->ServiceStartup({}));
        EXPECT_TRUE(waitUntil([&] { return s->registrationFinished(); }));
        return s;
    }
    x11test::Xvfb x_;
    TempDir dir_;
    PreferencesService prefs_{dir_.path()};
};

TEST_F(HotkeysTest, EachPressRunsItsActionOnceWithAndWithoutNumLock) {
    Counters c;
    LogCapture log;
    auto s = start(c);
    EXPECT_EQ(s->registered(), (std::vector<std::string>{"Ctrl+Shift+N", "Ctrl+Space"}));
    EXPECT_NE(log.text().find("[Hotkeys] Registered show/hide: Ctrl+Shift+N"), std::string::npos);
    EXPECT_NE(log.text().find("[Hotkeys] Registered toggle-record: Ctrl+Space"), std::string::npos);

    ASSERT_TRUE(x11test::press("ctrl+shift+n"));
    EXPECT_TRUE(waitUntil([&] { return c.show == 1; }));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    EXPECT_TRUE(waitUntil([&] { return c.record == 2; }));

    // A plain n or space, or Ctrl+N, is not a shortcut.
    ASSERT_TRUE(x11test::press("n"));
    ASSERT_TRUE(x11test::press("space"));
    ASSERT_TRUE(x11test::press("ctrl+n"));

    // Num Lock and Caps Lock on: the same combinations still reach us.
    ASSERT_TRUE(x11test::press("Num_Lock"));
    ASSERT_TRUE(x11test::press("Caps_Lock"));
    ASSERT_TRUE(x11test::press("ctrl+shift+n"));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    EXPECT_TRUE(waitUntil([&] { return c.show == 2 && c.record == 3; }));
    ASSERT_TRUE(x11test::press("Num_Lock"));
    ASSERT_TRUE(x11test::press("Caps_Lock"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.show, 2);
    EXPECT_EQ(c.record, 3);
    EXPECT_TRUE(s->ServiceShutdown());
}

TEST_F(HotkeysTest, CombinationHeldElsewhereIsLoggedAndTheOtherStillWorks) {
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_space, ControlMask));
    Counters c;
    LogCapture log;
    auto s = start(c);
    EXPECT_EQ(s->registered(), (std::vector<std::string>{"Ctrl+Shift+N"}));
    EXPECT_NE(log.text().find("[Hotkeys] Failed to register toggle-record hotkey (Ctrl+Space): BadAccess"),
              std::string::npos)
        << log.text();

    ASSERT_TRUE(x11test::press("ctrl+shift+n"));
    EXPECT_TRUE(waitUntil([&] { return c.show == 1; }));

    // The refused combination left nothing of ours behind: once the other client lets
    // go, a third one gets every lock variant, and pressing it never reaches us.
    other.release(XK_space, ControlMask);
    OtherClient third;
    EXPECT_TRUE(third.grab(XK_space, ControlMask));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.record, 0);
    EXPECT_TRUE(s->ServiceShutdown());
}

TEST_F(HotkeysTest, ShutdownReleasesBothAndNothingFiresAfterIt) {
    Counters c;
    LogCapture log;
    auto s = start(c);
    ASSERT_EQ(s->registered().size(), 2u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->ServiceShutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(s->registered().empty());
    EXPECT_NE(log.text().find("[Hotkeys] Service stopped"), std::string::npos);

    ASSERT_TRUE(x11test::press("ctrl+shift+n"));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.show, 0);
    EXPECT_EQ(c.record, 0);
    OtherClient other;
    EXPECT_TRUE(other.grab(XK_n, ControlMask | ShiftMask));
    EXPECT_TRUE(other.grab(XK_space, ControlMask));
}

TEST_F(HotkeysTest, NoDisplayRunsWithoutShortcuts) {
    unsetenv("DISPLAY");
    Counters c;
    LogCapture log;
    auto s = start(c);
    EXPECT_TRUE(s->registered().empty());
    EXPECT_NE(log.text().find("[Hotkeys] Global shortcuts are off ("), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("bind \"vesko --toggle-recording\" in the desktop's keyboard settings"), std::string::npos);
    EXPECT_EQ(s->status().method, "none");
    EXPECT_TRUE(s->ServiceShutdown());
}

TEST_F(HotkeysTest, ChosenShortcutsAreGrabbedRebindWhenSavedAndCanBeTurnedOff) {
    auto p = prefs_.get();
    p.ShowAppShortcut = "";
    p.PushToTalkShortcut = "ctrl+alt+r";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    Counters c;
    auto s = start(c);
    EXPECT_EQ(s->registered(), (std::vector<std::string>{"Ctrl+Alt+R"}));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    ASSERT_TRUE(x11test::press("ctrl+shift+n"));
    ASSERT_TRUE(x11test::press("ctrl+alt+r"));
    EXPECT_TRUE(waitUntil([&] { return c.record == 1; }));
    EXPECT_EQ(c.show, 0);

    // Saved anew: the old combination is let go at once, the new one works.
    p.ShowAppShortcut = "Super+F9";
    p.PushToTalkShortcut = "Ctrl+Space";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    s->preferencesChanged();
    EXPECT_TRUE(waitUntil([&] { return s->registered() == std::vector<std::string>{"Super+F9", "Ctrl+Space"}; }));
    OtherClient other;
    EXPECT_TRUE(other.grab(XK_r, ControlMask | Mod1Mask));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    ASSERT_TRUE(x11test::press("super+F9"));
    EXPECT_TRUE(waitUntil([&] { return c.record == 2 && c.show == 1; }));

    // Both off: nothing of ours stays grabbed.
    p.ShowAppShortcut = "";
    p.PushToTalkShortcut = "";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    s->preferencesChanged();
    EXPECT_TRUE(waitUntil([&] { return s->registered().empty(); }));
    OtherClient third;
    EXPECT_TRUE(third.grab(XK_space, ControlMask));
    EXPECT_TRUE(s->ServiceShutdown());
}

TEST_F(HotkeysTest, AnUnusableCombinationIsReportedAndTheOtherStillWorks) {
    auto p = prefs_.get();
    p.ShowAppShortcut = "Shift+A";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    Counters c;
    LogCapture log;
    auto s = start(c);
    EXPECT_EQ(s->registered(), (std::vector<std::string>{"Ctrl+Space"}));
    auto st = s->status();
    EXPECT_EQ(st.method, "x11");
    ASSERT_EQ(st.shortcuts.size(), 2u);
    EXPECT_FALSE(st.shortcuts[0].bound);
    EXPECT_EQ(st.shortcuts[0].error, "A alone would be taken from typing: add Ctrl, Alt or Super");
    EXPECT_NE(log.text().find("[Hotkeys] Failed to register show/hide hotkey (Shift+A): A alone would be taken"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(s->ServiceShutdown());
}

// The desktop portal on a private bus: what Wayland desktops offer.
class PortalHotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.ok()) VESKO_MISSING_ENVIRONMENT("dbus-daemon could not start a private bus");
        portal_ = std::make_unique<portaltest::FakePortal>(bus_.address());
        ASSERT_TRUE(portal_->ok());
    }
    std::unique_ptr<HotkeyService> start(Counters& c) {
        HotkeyOptions o;
        o.appId = "app.vesko.Vesko";
        o.busAddress = bus_.address();
        auto s = std::make_unique<HotkeyService>(prefs_, [&c] { ++c.show; }, [&c] { ++c.record; }, o);
        EXPECT_TRUE(s->ServiceStartup({}));
        EXPECT_TRUE(waitUntil([&] { return s->registrationFinished(); }));
        return s;
    }
    portaltest::PrivateBus bus_;
    std::unique_ptr<portaltest::FakePortal> portal_;
    TempDir dir_;
    PreferencesService prefs_{dir_.path()};
};

TEST_F(PortalHotkeysTest, BindsThePreferredTriggersAndActivatedRunsTheAction) {
    Counters c;
    LogCapture log;
    auto s = start(c);
    EXPECT_EQ(portal_->registeredApp(), "app.vesko.Vesko");
    auto bindings = portal_->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].triggers, (std::map<std::string, std::string>{{"show-window", "CTRL+SHIFT+n"},
                                                                        {"toggle-recording", "CTRL+space"}}));
    EXPECT_NE(log.text().find("[Hotkeys] Global shortcuts through the desktop portal"), std::string::npos);
    // What the desktop bound is what the status shows, in its own words.
    auto st = s->status();
    EXPECT_EQ(st.method, "portal");
    ASSERT_EQ(st.shortcuts.size(), 2u);
    EXPECT_TRUE(st.shortcuts[1].bound);
    EXPECT_EQ(st.shortcuts[1].trigger, "Press CTRL+space");

    portal_->activate("toggle-recording");
    portal_->activate("show-window");
    EXPECT_TRUE(waitUntil([&] { return c.record == 1 && c.show == 1; }));
    // A shortcut of another session is none of ours.
    portal_->activate("toggle-recording", "/org/freedesktop/portal/desktop/session/1_99/other");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.record, 1);
    EXPECT_TRUE(s->ServiceShutdown());
    EXPECT_EQ(portal_->closed(), (std::vector<std::string>{bindings[0].session}));
}

TEST_F(PortalHotkeysTest, AChangedPreferenceRebindsAndTurnedOffUnbinds) {
    Counters c;
    auto s = start(c);
    auto first = portal_->bindings().at(0).session;

    auto p = prefs_.get();
    p.ShowAppShortcut = "";
    p.PushToTalkShortcut = "Alt+R";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    s->preferencesChanged();
    ASSERT_TRUE(waitUntil([&] { return portal_->bindings().size() == 2; }));
    auto second = portal_->bindings()[1];
    EXPECT_EQ(second.triggers, (std::map<std::string, std::string>{{"toggle-recording", "ALT+r"}}));
    EXPECT_EQ(portal_->closed(), (std::vector<std::string>{first}));
    // A press still queued for the closed session does nothing; the new one works.
    portal_->activate("toggle-recording", first);
    portal_->activate("toggle-recording");
    EXPECT_TRUE(waitUntil([&] { return c.record == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.record, 1);

    p.PushToTalkShortcut = "";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    s->preferencesChanged();
    EXPECT_TRUE(waitUntil([&] { return portal_->closed().size() == 2; }));
    EXPECT_EQ(portal_->bindings().size(), 2u);  // nothing bound anew
    EXPECT_TRUE(s->status().shortcuts.empty());
    EXPECT_TRUE(s->ServiceShutdown());
}

}  // namespace
