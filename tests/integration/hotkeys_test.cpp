// Global shortcuts against a real X server (Xvfb), pressed with xdotool: both
// combinations, Num Lock on, a combination held by another client, release at shutdown,
// and sessions where no way works; and through a stand-in desktop portal, down to a real
// recording.
#include "services/hotkeys/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "services/audio/audio.h"
#include "services/recording/recording_service.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/toggles/toggles.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/test_util.h"
#include "tests/integration/fake_portal.h"
#include "tests/integration/x11_test_util.h"

#include <X11/keysym.h>

using namespace vesko;
using namespace std::chrono_literals;

namespace {

// For results that arrive from the X server at a time of their own. It checks every 10 ms and
// returns as soon as the condition holds. The last check after the deadline counts a condition
// that became true during the final sleep.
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
        // Static because Xlib takes a plain function pointer as error handler, so the lambda
        // cannot capture. It is reset on each call, or an earlier refusal would count again.
        static bool refused;
        refused = false;
        auto prev = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
            refused = true;
            return 0;
        });
        KeyCode code = XKeysymToKeycode(d_, keysym);
        // X compares modifiers exactly, so Ctrl+Space with Num Lock on is another combination than
        // without it. Each shortcut needs four grabs: plain, with Caps Lock, with Num Lock, and
        // with both.
        for (unsigned v : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            XGrabKey(d_, code, modifiers | v, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
        }
        // XGrabKey only queues a request, and a refusal comes later as an error. The sync brings
        // in all the errors while our handler is still set; Xlib's default handler would end the
        // process.
        XSync(d_, False);
        XSetErrorHandler(prev);
        return !refused;
    }
    void release(unsigned long keysym, unsigned modifiers) {
        // AnyModifier lifts all of this client's grabs on the key at once, lock variants included.
        // The sync makes sure the server has done so before another client tries.
        XUngrabKey(d_, XKeysymToKeycode(d_, keysym), AnyModifier, DefaultRootWindow(d_));
        XSync(d_, False);
    }

private:
    Display* d_;
};

struct Counters {
    // Atomic, so the test can poll a count while an action raises it on another thread.
    std::atomic<int> show{0};
    std::atomic<int> record{0};
};

class HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x_.ok()) {
            VESKO_MISSING_ENVIRONMENT("Xvfb could not start");
        }
        // An X11 session whatever the developer's own desktop is.
        env_.set("XDG_SESSION_TYPE", "x11");
        env_.set("WAYLAND_DISPLAY", std::nullopt);
    }
    // busAddress "": none there, so no portal: X11 grabs, as in an X11 session without one.
    std::unique_ptr<HotkeyService> start(Counters& c, std::string busAddress = "") {
        HotkeyOptions o;
        o.busAddress = busAddress.empty() ? "unix:path=" + dir_.path() + "/no-bus" : busAddress;
        auto s = std::make_unique<HotkeyService>(prefs_, [&c] { ++c.show; }, [&c] { ++c.record; }, o);
        EXPECT_TRUE(s->ServiceStartup({}));
        EXPECT_TRUE(waitUntil([&] { return s->registrationFinished(); }));
        return s;
    }
    ScopedEnv env_;  // first: restored after the display has gone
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
    // Show goes from 1 to 2 and record from 2 to 3. The three presses that are no shortcuts must
    // have added nothing.
    EXPECT_TRUE(waitUntil([&] { return c.show == 2 && c.record == 3; }));
    ASSERT_TRUE(x11test::press("Num_Lock"));
    ASSERT_TRUE(x11test::press("Caps_Lock"));
    // waitUntil returns at the first match, so a surplus event could still be on its way. The
    // pause lets it arrive before the exact counts are checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.show, 2);
    EXPECT_EQ(c.record, 3);
    EXPECT_TRUE(s->ServiceShutdown());
}

TEST_F(HotkeysTest, CombinationHeldElsewhereIsLoggedAndTheOtherStillWorks) {
    OtherClient other;
    // Taken before the service starts, so the service's own request is the one refused.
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
    // No key is pressed here, so shutdown has to finish without waiting for a key event.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(s->registered().empty());
    EXPECT_NE(log.text().find("[Hotkeys] Service stopped"), std::string::npos);

    ASSERT_TRUE(x11test::press("ctrl+shift+n"));
    ASSERT_TRUE(x11test::press("ctrl+space"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.show, 0);
    EXPECT_EQ(c.record, 0);
    OtherClient other;
    // Another client can take a combination only if nobody holds any of its lock variants, so
    // success proves that all were released.
    EXPECT_TRUE(other.grab(XK_n, ControlMask | ShiftMask));
    EXPECT_TRUE(other.grab(XK_space, ControlMask));
}

// No way works: no display; or a Wayland session whose bus has no shortcut portal, where
// XWayland's DISPLAY would take grabs that see keys only while an X window has the focus.
TEST_F(HotkeysTest, WithoutAPortalOrAnX11SessionNoShortcutsAreBound) {
    struct Case {
        const char* name;
        const char* sessionType;
        bool display;
        const char* why;  // the end of the detail
    };
    for (const auto& k : {Case{"no display", "x11", false, "; no X11 display: DISPLAY is not set"},
                          Case{"Wayland, no portal", "wayland", true, "; not an X11 session"}}) {
        SCOPED_TRACE(k.name);
        ScopedEnv env("XDG_SESSION_TYPE", k.sessionType);
        if (!k.display) env.set("DISPLAY", std::nullopt);
        bustest::PrivateBus bus;  // a session bus, but nobody offers shortcuts on it
        ASSERT_TRUE(bus.ok());
        Counters c;
        LogCapture log;
        auto s = start(c, bus.address());
        EXPECT_TRUE(s->registered().empty());
        EXPECT_NE(log.text().find("[Hotkeys] Global shortcuts are off ("), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("bind \"vesko --toggle-recording\" in the desktop's keyboard settings"),
                  std::string::npos);
        EXPECT_EQ(log.text().find("X11 key grabs"), std::string::npos);
        auto st = s->status();
        EXPECT_EQ(st.method, "none");
        EXPECT_NE(st.detail.find("the desktop portal offers no global shortcuts"), std::string::npos) << st.detail;
        EXPECT_NE(st.detail.find(k.why), std::string::npos) << st.detail;
        if (k.display) {
            // Nothing of ours is grabbed on the display, and a press reaches no action.
            OtherClient other;
            EXPECT_TRUE(other.grab(XK_space, ControlMask));
            EXPECT_TRUE(other.grab(XK_n, ControlMask | ShiftMask));
            other.release(XK_space, ControlMask);
            ASSERT_TRUE(x11test::press("ctrl+space"));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(c.record, 0);
        }
        EXPECT_TRUE(s->ServiceShutdown());
    }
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
    bustest::PrivateBus bus_;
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

// The desktop's dialog dismissed, or the desktop refusing: the portal is the way here,
// but nothing is in force, and each shortcut says why (Settings then shows the command line).
TEST_F(PortalHotkeysTest, ABindingTheDesktopDidNotMakeIsReportedForEachShortcut) {
    struct Case {
        guint32 code;
        const char* why;
    };
    for (const auto& k : {Case{1, "the request was cancelled on the desktop"}, Case{2, "the desktop portal refused"}}) {
        SCOPED_TRACE(k.why);
        portal_->answerBindWith(k.code);
        Counters c;
        LogCapture log;
        auto s = start(c);
        EXPECT_TRUE(s->registered().empty());
        auto st = s->status();
        EXPECT_EQ(st.method, "portal");
        ASSERT_EQ(st.shortcuts.size(), 2u);
        for (const auto& o : st.shortcuts) {
            EXPECT_FALSE(o.bound) << o.id;
            EXPECT_EQ(o.error, k.why) << o.id;
        }
        EXPECT_NE(log.text().find(std::string("[Hotkeys] Failed to register toggle-record hotkey (Ctrl+Space): ") + k.why),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(s->ServiceShutdown());
    }
}

// Wired as the program wires it: Activated reaches the recording's owner through the
// toggle the tray uses too, and starts a real recording from the test sound server's
// microphone; the next one stops it into a saved session.
TEST_F(PortalHotkeysTest, ActivatedStartsAndStopsARealRecording) {
    if (!std::getenv("PULSE_SERVER") || asrtest::speechDir().empty()) {
        VESKO_MISSING_ENVIRONMENT("needs the test sound server and speech fixtures: run under scripts/with-test-servers.sh");
    }
    const std::string config = dir_.path();
    std::filesystem::create_directories(config + "/models");
    std::filesystem::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", config + "/models/silero_vad.onnx");
    asrtest::installModel(config, "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                          asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
    auto p = prefs_.get();
    p.ASRModelID = "whisper-tiny.en";
    p.SystemAudioEnabled = false;
    p.DiarizationEnabled = false;
    p.SaveAudioEnabled = true;
    ASSERT_TRUE(prefs_.SavePreferences(p));
    asrtest::FakeModelSource models(config);
    SessionService sessions(prefs_);
    AudioService audio(prefs_);
    ASRService asr(prefs_, &models);
    RecordingService recording(prefs_, audio, sessions, asr, {});
    asr.setRecordingOwner(&recording);
    HotkeyOptions o;
    o.busAddress = bus_.address();
    HotkeyService hotkeys(prefs_, nullptr, makeToggleRecord(&recording, prefs_), o);
    ASSERT_TRUE(hotkeys.ServiceStartup({}));
    ASSERT_TRUE(waitUntil([&] { return hotkeys.registrationFinished(); }));
    ASSERT_EQ(hotkeys.status().method, "portal");

    portal_->activate("toggle-recording");
    ASSERT_TRUE(waitUntil([&] { return recording.isRecording(); }, 15s)) << "no recording started";
    const std::string id = recording.GetState()->SessionID;
    const std::string wav = sessions.sessionDir(id) + "/audio.wav";
    auto captured = [&] { return recording.GetState()->Duration; };
    EXPECT_TRUE(waitUntil([&] { return captured() >= 1.0; })) << "the capture did not run";

    portal_->activate("toggle-recording");
    ASSERT_TRUE(waitUntil([&] { return recording.recordingSessionID().empty(); }, 15s)) << "the recording went on";
    EXPECT_FALSE(recording.isRecording());
    auto saved = sessions.GetSession(id);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GE(saved->Duration, 1.0);
    // Most of that second reached the file (the capture's last period may not have).
    EXPECT_GT(std::filesystem::file_size(wav), 44u + 16000u);
    EXPECT_TRUE(hotkeys.ServiceShutdown());
    EXPECT_TRUE(recording.ServiceShutdown());
    EXPECT_TRUE(asr.ServiceShutdown());
}

// A save while the desktop still asks about the last binding waits for that answer:
// binding again inside the wait would leave the first session open and the old keys bound.
TEST_F(PortalHotkeysTest, ASaveDuringAnOpenDialogBindsAfterIt) {
    Counters c;
    auto s = start(c);
    portal_->holdBindAnswers();
    auto p = prefs_.get();
    p.PushToTalkShortcut = "Alt+R";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    s->preferencesChanged();
    ASSERT_TRUE(waitUntil([&] { return portal_->bindings().size() == 2; }));
    p.PushToTalkShortcut = "Alt+T";
    ASSERT_TRUE(prefs_.SavePreferences(p));
    s->preferencesChanged();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(portal_->bindings().size(), 2u) << "bound again while the desktop was asking";

    portal_->releaseBindAnswers();
    ASSERT_TRUE(waitUntil([&] { return portal_->bindings().size() == 3; }));
    auto b = portal_->bindings();
    EXPECT_EQ(b[2].triggers.at("toggle-recording"), "ALT+t");
    ASSERT_TRUE(waitUntil([&] {
        auto st = s->status();
        return st.shortcuts.size() == 2 && st.shortcuts[1].trigger == "Press ALT+t";
    }));
    EXPECT_EQ(portal_->closed(), (std::vector<std::string>{b[0].session, b[1].session}));
    portal_->activate("toggle-recording");
    EXPECT_TRUE(waitUntil([&] { return c.record == 1; }));
    EXPECT_TRUE(s->ServiceShutdown());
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
