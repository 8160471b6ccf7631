// Meetings noticed on the real test sound server (PulseAudio, or PipeWire with
// VESKO_SOUND_SERVER=pipewire): another program's stream on the virtual microphone is
// offered, naming it; a monitor, our own capture, an ignored name and a short probe are
// not; the offer's "Record" (through a stand-in notification service on a private bus)
// starts a recording that stops once the program let go, after a shortened grace; and a
// recording stops after its (shortened) minutes of silence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/session_bus.h"
#include "services/audio/audio.h"
#include "services/meetings/meeting_service.h"
#include "services/recording/recording_service.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"
#include "tests/integration/fake_notifications.h"

using namespace vesko;
using namespace audiotest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A program recording from a source under a client name of its own, as a call program
// opens the microphone; its stream closes when the object goes.
class StreamProgram {
public:
    StreamProgram(const std::string& name, const std::string& source) {
        std::vector<std::string> argv = {"parecord", "--client-name=" + name, "--device=" + source, "--raw",
                                         "/dev/null"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~StreamProgram() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

class Meetings : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            VESKO_MISSING_ENVIRONMENT("needs the test sound server: run under scripts/with-test-servers.sh");
        }
        prefs = std::make_unique<PreferencesService>(config());
        auto p = prefs->get();
        p.SystemAudioEnabled = false;
        p.DiarizationEnabled = false;
        p.AutoGenerateTitle = p.AutoGenerateSummary = p.AutoGenerateTags = false;
        ASSERT_TRUE(prefs->SavePreferences(p));
        sessions = std::make_unique<SessionService>(*prefs);
        audio = std::make_unique<AudioService>(*prefs);
        models = std::make_unique<asrtest::FakeModelSource>(config());
        asr = std::make_unique<ASRService>(*prefs, models.get());
        RecordingService::Parts parts;
        parts.events = &events;
        recording = std::make_unique<RecordingService>(*prefs, *audio, *sessions, *asr, std::move(parts));
    }
    void TearDown() override {
        if (meetings) meetings->stop();
        if (recording) recording->ServiceShutdown();
        if (asr) asr->ServiceShutdown();
    }
    std::string config() const { return dir.path() + "/config"; }
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs->get();
        change(p);
        ASSERT_TRUE(prefs->SavePreferences(p));
    }
    // The recognizer a recording needs: the synthetic whisper and the real voice detector.
    void installSpeech() {
        if (asrtest::speechDir().empty()) {
            VESKO_MISSING_ENVIRONMENT("VESKO_ASR_FIXTURES is not set: run under scripts/with-test-servers.sh");
        }
        fs::create_directories(config() + "/models");
        fs::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", config() + "/models/silero_vad.onnx",
                      fs::copy_options::overwrite_existing);
        asrtest::installModel(config(), "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                              asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
        setPrefs([](Preferences& p) {
            p.ASRModelID = "whisper-tiny.en";
            p.Language = "en";
        });
    }
    void startWatch(MeetingService::Options o) {
        o.events = &events;
        o.lastSound = [a = audio.get()] { return a->lastSoundAt(); };
        meetings = std::make_unique<MeetingService>(*prefs, *recording, std::move(o));
        meetings->start();
        // The watch lists the streams open at its start; give it its connection first.
        std::this_thread::sleep_for(300ms);
    }
    std::vector<std::string> detected() {
        std::vector<std::string> apps;
        for (auto& e : events.named("meeting:detected")) apps.push_back(e.data.value("app", ""));
        return apps;
    }
    std::optional<asrtest::RecordedEvents::Event> first(const std::string& name) {
        auto all = events.named(name);
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    TempDir dir;
    asrtest::RecordedEvents events;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<AudioService> audio;
    std::unique_ptr<asrtest::FakeModelSource> models;
    std::unique_ptr<ASRService> asr;
    std::unique_ptr<RecordingService> recording;
    std::unique_ptr<MeetingService> meetings;
};

std::unique_ptr<StreamProgram> openStream(const std::string& name, const std::string& source = "test_mic") {
    return std::make_unique<StreamProgram>(name, source);
}

void closeStream(std::unique_ptr<StreamProgram>& p) { p.reset(); }

}  // namespace

TEST_F(Meetings, AnotherProgramOnTheMicrophoneIsOfferedOnceItsStreamLivedThreeSeconds) {
    // A bus without a notification service: the page's offer comes all the same.
    bustest::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MeetingService::Options o;
    o.busAddress = bus.address();
    startWatch(o);

    auto opened = Clock::now();
    auto call = openStream("TestCall");
    ASSERT_TRUE(events.waitFor("meeting:detected", 1, 3 + 2)) << "no offer within 2 s of the stream counting";
    auto offer = *first("meeting:detected");
    double latency = seconds(offer.at - opened);
    std::printf("stream opened -> offer: %.3f s (of which 3 s is the short-stream rule)\n", latency);
    RecordProperty("offer_latency_seconds", std::to_string(latency));
    EXPECT_EQ(encodeJson(offer.data, -1), R"({"app":"TestCall"})");
    EXPECT_GE(latency, 3.0);
    EXPECT_EQ(meetings->GetMeetingState()->Offer, "TestCall");
    // No speech model is installed: Record fails and the offer stands, to be answered again.
    auto record = meetings->RecordOffer("TestCall");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message.rfind("failed to load ASR model: ", 0), 0u) << record.error().message;
    EXPECT_EQ(meetings->GetMeetingState()->Offer, "TestCall");
    EXPECT_TRUE(events.named("meeting:offer-ended").empty());

    // The program lets go before anyone answered: the offer goes with it.
    closeStream(call);
    ASSERT_TRUE(events.waitFor("meeting:offer-ended", 1, 2));
    EXPECT_EQ(encodeJson(first("meeting:offer-ended")->data, -1), R"({"app":"TestCall"})");
    EXPECT_EQ(meetings->GetMeetingState()->Offer, "");
    EXPECT_EQ(detected(), std::vector<std::string>{"TestCall"});
}

TEST_F(Meetings, MonitorsOurOwnCaptureIgnoredNamesAndShortProbesAreNotOffered) {
    setPrefs([](Preferences& p) { p.IgnoredMeetingApps = {"ignoredcall"}; });
    MeetingService::Options o;
    o.notifications = false;
    startWatch(o);

    ASSERT_TRUE(audio->StartRecording());  // our own capture of the microphone
    auto monitor = openStream("MonitorReader", "test_speaker.monitor");
    auto ignored = openStream("IgnoredCall");
    auto probe = openStream("ShortProbe");
    // The one that counts, so the watch is shown to be watching all along.
    auto control = openStream("Control");
    std::this_thread::sleep_for(1500ms);
    closeStream(probe);
    ASSERT_TRUE(events.waitFor("meeting:detected", 1, 5));
    std::this_thread::sleep_for(1000ms);  // the others had as long as the control
    EXPECT_EQ(detected(), std::vector<std::string>{"Control"});
    (void)audio->StopRecording();
}

TEST_F(Meetings, RecordFromTheNotificationStartsARecordingThatStopsAfterTheProgramLetGo) {
    installSpeech();
    bustest::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    notifytest::FakeNotifications service(bus.address());
    ASSERT_TRUE(service.ok());
    MeetingService::Options o;
    o.busAddress = bus.address();
    o.grace = 1500ms;
    startWatch(o);

    auto call = openStream("TestCall");
    ASSERT_TRUE(waitUntil([&] { return !service.shown().empty(); }, 6)) << "no notification";
    auto shown = service.shown().front();
    EXPECT_EQ(shown.appName, "Vesko");
    EXPECT_EQ(shown.summary, "TestCall is using the microphone");
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"Record", "Record", "Ignore", "Ignore"}));

    // Another program on the bus saying "Record" is not the notification service.
    {
        auto impostor = connectBus(bus.address());
        ASSERT_TRUE(impostor) << impostor.error().message;
        g_dbus_connection_emit_signal(*impostor, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", shown.id, "Record"), nullptr);
        g_dbus_connection_flush_sync(*impostor, nullptr, nullptr);
        std::this_thread::sleep_for(500ms);
        g_object_unref(*impostor);
        EXPECT_FALSE(recording->isRecording()) << "a stranger's signal started a recording";
    }

    service.invoke(shown.id, "Record");
    ASSERT_TRUE(events.waitFor("recording:started", 1, 10)) << "Record started no recording";
    std::string id = first("recording:started")->data.value("sessionId", "");
    EXPECT_TRUE(recording->isRecording());
    // The start's event comes before its answer; the recording follows the program once answered.
    EXPECT_TRUE(waitUntil([&] { return meetings->GetMeetingState()->Following == "TestCall"; }, 2));
    EXPECT_TRUE(waitUntil([&] { return !service.closed().empty(); }, 2));
    EXPECT_EQ(service.closed(), std::vector<uint32_t>{shown.id}) << "the answered notification stays";
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(recording->isRecording()) << "stopped while the program holds the microphone";

    auto letGo = Clock::now();
    closeStream(call);
    ASSERT_TRUE(events.waitFor("meeting:ending", 1, 2));
    EXPECT_EQ(encodeJson(first("meeting:ending")->data, -1),
              R"({"app":"TestCall","sessionId":")" + id + R"(","seconds":1.5})");
    ASSERT_TRUE(events.waitFor("recording:stopped", 1, 6));
    auto stopped = *first("recording:stopped");
    EXPECT_EQ(stopped.data, (Json{{"sessionId", id}, {"reason", "Recording stopped: TestCall closed the microphone"}}));
    // The grace, then a tick of the watch and the stop's save.
    EXPECT_GE(seconds(stopped.at - letGo), 1.4);
    EXPECT_LE(seconds(stopped.at - letGo), 3.5);
    EXPECT_TRUE(sessions->GetSession(id)) << "the session was not kept";

    // Kept: the next meeting's recording outlives its grace.
    call = openStream("TestCall");
    ASSERT_TRUE(events.waitFor("meeting:detected", 2, 6));
    auto again = meetings->RecordOffer("TestCall");
    ASSERT_TRUE(again) << again.error().message;
    closeStream(call);
    ASSERT_TRUE(events.waitFor("meeting:ending", 2, 2));
    ASSERT_TRUE(meetings->KeepRecording());
    EXPECT_TRUE(events.waitFor("meeting:ending-cancelled", 1, 1));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(recording->isRecording()) << "a kept recording stopped by itself";
    ASSERT_TRUE(recording->Stop());
}

TEST_F(Meetings, IgnoreOnTheNotificationDropsTheOfferAndAlwaysIgnorePutsTheNameOnTheList) {
    bustest::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    notifytest::FakeNotifications service(bus.address());
    ASSERT_TRUE(service.ok());
    MeetingService::Options o;
    o.busAddress = bus.address();
    startWatch(o);

    auto call = openStream("TestCall");
    ASSERT_TRUE(waitUntil([&] { return !service.shown().empty(); }, 6)) << "no notification";
    service.invoke(service.shown().front().id, "Ignore");
    ASSERT_TRUE(events.waitFor("meeting:offer-ended", 1, 2));
    EXPECT_FALSE(recording->isRecording());
    EXPECT_TRUE(prefs->get().IgnoredMeetingApps.empty()) << "a plain Ignore remembers nothing";

    auto other = openStream("OtherCall");
    ASSERT_TRUE(events.waitFor("meeting:detected", 2, 6));
    ASSERT_TRUE(meetings->IgnoreOffer("OtherCall", true));
    EXPECT_EQ(prefs->get().IgnoredMeetingApps, std::vector<std::string>{"OtherCall"});
    closeStream(other);
    std::this_thread::sleep_for(500ms);
    other = openStream("OtherCall");
    std::this_thread::sleep_for(4000ms);
    EXPECT_EQ(detected(), (std::vector<std::string>{"TestCall", "OtherCall"}));
}

TEST_F(Meetings, ARecordingStopsAfterItsMinutesOfSilence) {
    installSpeech();
    setPrefs([](Preferences& p) { p.SilenceStopMinutes = 2; });
    MeetingService::Options o;
    o.notifications = false;
    o.silenceMinute = 1s;
    startWatch(o);
    Sounds sounds;
    std::string tone = sounds.tone(440, 3);

    auto id = recording->Start("en");
    ASSERT_TRUE(id) << id.error().message;
    // Sound reaches the microphone for 3 s: the silence counts from its end.
    Child player({"paplay", "--device=test_mic_feed", tone});
    EXPECT_EQ(player.wait(), 0);
    auto toneEnd = Clock::now();
    EXPECT_TRUE(recording->isRecording()) << "stopped while sound came";
    ASSERT_TRUE(events.waitFor("recording:stopped", 1, 5)) << "the silent recording went on";
    auto stopped = *first("recording:stopped");
    EXPECT_EQ(stopped.data, (Json{{"sessionId", *id}, {"reason", "Recording stopped after 2 minutes of silence"}}));
    EXPECT_GE(seconds(stopped.at - toneEnd), 1.9);
    EXPECT_LE(seconds(stopped.at - toneEnd), 3.5);
}
