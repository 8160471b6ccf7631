// AudioService against a real PulseAudio server (scripts/start-pulse.sh, started for
// this layer by scripts/test-servers.d/10-pulse.sh): speech played into the virtual
// microphone and to the virtual speaker, device lists, stalls, and servers that are
// missing, frozen or killed.
#include "services/audio/audio.h"
#include "services/audio/audio_wav.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/bridge.h"
#include "tests/integration/audio_test_util.h"

using namespace vesko;
using namespace audiotest;

namespace {

// Drives AudioService through real devices: a test stores preferences, builds the service on them,
// plays generated sound with paplay, and judges the captured samples against the recording clock,
// the source file and the log text. Sample counts become seconds by dividing by 16000. Tests that
// need another server set the override before they build the service, so scope exit destroys the
// service first. The sounds live in one function-local object, so a given speech or tone file is
// made once and shared between tests until the process ends.
Sounds& sounds() {
    static Sounds s;
    return s;
}

// Drains ConsumeSamples every 100 ms, as the transcription loop does.
class Drain {
public:
    // The thread starts inside this initializer list and uses the other members at once, so they
    // must already be constructed. The AudioService is held by reference and has to outlive the
    // Drain; the tests declare it first.
    explicit Drain(AudioService& a)
        : audio_(a), thread_([this](std::stop_token st) {
              while (!st.stop_requested()) {
                  take();
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    size_t size() {
        std::lock_guard l(mu_);
        return got_.size();
    }
    // Call this after StopRecording to get the tail too: the last take() picks up what arrived
    // after the loop's final pass. Joining first means that take() cannot run beside the loop's,
    // so the samples stay in capture order. A second call would throw, because the thread is no
    // longer joinable.
    std::vector<float> finish() {
        thread_.request_stop();
        thread_.join();
        take();
        std::lock_guard l(mu_);
        return got_;
    }

private:
    // ConsumeSamples runs outside the lock, so size() never waits for the service. Order still
    // holds because take() is called by one thread at a time. A result without a value adds
    // nothing.
    void take() {
        auto s = audio_.ConsumeSamples();
        std::lock_guard l(mu_);
        if (s) got_.insert(got_.end(), s->begin(), s->end());
    }
    AudioService& audio_;
    std::mutex mu_;
    std::vector<float> got_;
    // Must stay the last member: it is constructed after the mutex and vector it uses and
    // destroyed before them. Its destructor requests a stop and joins, so a test that leaves early
    // through a failed ASSERT does not leave the loop running.
    std::jthread thread_;
};

class AudioServer : public ::testing::Test {
protected:
    // Without PULSE_SERVER there is no test server to talk to, so this is reported before a test
    // can reach the machine's own sound devices.
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            VESKO_MISSING_ENVIRONMENT("needs the test sound server: run under scripts/with-test-servers.sh");
        }
        prefs = std::make_unique<PreferencesService>(dir.path());
    }
    // Starts from the current preferences, so fields the callback leaves alone keep their earlier
    // values. A failed ASSERT is recorded but returns from this helper only, not from the calling
    // test.
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs->get();
        change(p);
        ASSERT_TRUE(prefs->SavePreferences(p));
    }
    double duration(AudioService& a) { return a.GetRecordingState()->Duration; }
    size_t total(AudioService& a) { return a.GetAllSamples()->size(); }
    // Plays a file to a sink ("" = the default sink, the virtual speaker) and returns
    // the highest microphone level seen meanwhile.
    float play(AudioService& a, const std::string& file, const std::string& sink = "") {
        std::vector<std::string> argv = {"paplay"};
        if (!sink.empty()) argv.push_back("--device=" + sink);
        argv.push_back(file);
        Child player(argv);
        float maxLevel = 0;
        // running() reaps the player without blocking and keeps its exit status, which wait() then
        // returns. The level is sampled about every 20 ms, so the result is the highest polled
        // value, not a true peak.
        while (player.running()) {
            maxLevel = std::max(maxLevel, a.GetRecordingState()->AudioLevel);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(player.wait(), 0) << "paplay " << file;
        return maxLevel;
    }

    // Declared before prefs so that the directory still exists while the preferences service is
    // destroyed.
    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
};

// Where the speech is loud in the file itself.
std::pair<double, double> speechSpanInFile() {
    // Measured once, in seconds from the start of the file, so tests add the time playback began.
    // If speech is loud from 0.05 in the file and playback starts at 2.00, it is expected near
    // 2.05 in the recording.
    static auto span = loudSpan(Sounds::samples(sounds().speech()));
    return span;
}

}  // namespace

TEST_F(AudioServer, MicrophoneSpeechArrivesOnTimeInBothBuffers) {
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = false; });
    AudioService audio(*prefs);
    LogCapture log;
    ASSERT_TRUE(audio.StartRecording());
    Drain drain(audio);
    // Half a second of samples (8000 / 16000) proves that capture is flowing before anything is
    // played; otherwise the beginning of the speech could fall into device start-up.
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= 8000; }, 3));
    double playAt = duration(audio);
    float maxLevel = play(audio, sounds().speech(), "test_mic_feed");
    // The player can exit while its last sound is still on the way through the server, so another
    // half second is collected before the stop.
    size_t atEnd = drain.size();
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= atEnd + 8000; }, 3));
    // Has to be read before StopRecording, since Duration is back at 0 afterwards.
    double elapsed = duration(audio);
    ASSERT_TRUE(audio.StopRecording());

    std::vector<float> consumed = drain.finish();
    std::vector<float> all = *audio.GetAllSamples();
    EXPECT_EQ(consumed, all);  // what the loop took, in order, is the whole recording
    auto [from, to] = loudSpan(all);
    auto [fileFrom, fileTo] = speechSpanInFile();
    // The start gets a wide tolerance because launching paplay and the server's buffering delay
    // it. The length checked next does not depend on that delay, so its tolerance is tighter.
    EXPECT_NEAR(from, playAt + fileFrom, 0.35);
    EXPECT_NEAR(to - from, fileTo - fileFrom, 0.15);
    EXPECT_GT(maxLevel, 0.05f);
    // The allowance is 2% of the time plus a fixed 0.15 s: after 5 s of recording, 0.25 s or 4000
    // samples either way.
    EXPECT_NEAR(static_cast<double>(all.size()) / 16000, elapsed, 0.02 * elapsed + 0.15);

    // After the stop the buffers stay; the level keeps its last value.
    EXPECT_EQ(audio.GetAllSamples()->size(), all.size());
    EXPECT_FALSE(audio.GetRecordingState()->IsRecording);
    EXPECT_EQ(audio.GetRecordingState()->Duration, 0);
    std::string text = log.text();
    for (const char* line : {"[Audio] Initializing microphone capture...", "[Audio] Microphone capture started",
                             "[Audio] Recording started (mic only)", "[Audio] Stopping microphone capture...",
                             "[Audio] Microphone capture stopped", "[Audio] Recording stopped successfully"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("system audio"), std::string::npos);

    // A new recording starts from empty buffers.
    ASSERT_TRUE(audio.StartRecording());
    // Read right after the start, when little can have been captured. Samples left from the first
    // recording would put the total at or above its full size.
    EXPECT_LT(total(audio), all.size() / 2);
    ASSERT_TRUE(audio.StopRecording());
}

TEST_F(AudioServer, SystemAudioArrivesThroughTheMonitor) {
    // An empty loopback identifier makes the service choose a monitor itself, which the
    // auto-detect log lines below confirm.
    setPrefs([](Preferences& p) {
        p.SystemAudioEnabled = true;
        p.LoopbackDeviceID = "";
    });
    AudioService audio(*prefs);
    LogCapture log;
    ASSERT_TRUE(audio.StartRecording());
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= 8000; }, 3));
    double playAt = duration(audio);
    // No sink is named, so the speech goes to the default speaker and can reach the recording
    // through that speaker's monitor.
    float maxLevel = play(audio, sounds().speech());
    size_t atEnd = total(audio);
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= atEnd + 8000; }, 3));
    double elapsed = duration(audio);
    ASSERT_TRUE(audio.StopRecording());

    std::vector<float> all = *audio.GetAllSamples();
    auto [from, to] = loudSpan(all);
    auto [fileFrom, fileTo] = speechSpanInFile();
    EXPECT_NEAR(from, playAt + fileFrom, 0.35);
    EXPECT_NEAR(to - from, fileTo - fileFrom, 0.15);
    EXPECT_LT(maxLevel, 0.001f);  // the meter shows the microphone alone
    EXPECT_NEAR(static_cast<double>(all.size()) / 16000, elapsed, 0.02 * elapsed + 0.15);

    // Device identifiers are the source name with each byte written as two lowercase hex digits,
    // so a name beginning "te" gives "7465".
    std::string id = hexOf("test_speaker.monitor");
    std::string text = log.text();
    // The plain literals are wrapped in std::string because a braced list in a range-for needs a
    // single element type, and the concatenated entries are already strings.
    for (const std::string& line :
         {std::string("[Audio] Auto-detect found 3 system audio device(s)"),
          "[Audio] Auto-selected system audio device: " + id,
          "[Audio] Initializing system audio capture (device: " + id + ")...",
          std::string("[Audio] System audio capture started"), std::string("[Audio] Recording started (mic + system audio)"),
          std::string("[Audio] Stopping system audio capture..."), std::string("[Audio] System audio capture stopped")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The system-audio device stops before the microphone.
    EXPECT_LT(text.find("Stopping system audio capture"), text.find("Stopping microphone capture"));
}

TEST_F(AudioServer, BothSourcesMixIntoOneStreamOnTheClock) {
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });
    AudioService audio(*prefs);
    ASSERT_TRUE(audio.StartRecording());
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= 16000; }, 3));
    // Count and clock are read together here and again after playback. Working from the
    // differences keeps start-up delay out of the rate.
    size_t n1 = total(audio);
    double d1 = duration(audio);
    double playAt = d1;
    {
        // Both players run in the background, so the two 3-second tones overlap for nearly their
        // whole length.
        Child mic({"paplay", "--device=test_mic_feed", sounds().tone(440, 3, 0.4)});
        Child speaker({"paplay", sounds().tone(1000, 3, 0.4)});
        EXPECT_EQ(mic.wait(), 0);
        EXPECT_EQ(speaker.wait(), 0);
    }
    size_t atEnd = total(audio);
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= atEnd + 8000; }, 3));
    size_t n2 = total(audio);
    double d2 = duration(audio);
    ASSERT_TRUE(audio.StopRecording());
    std::vector<float> all = *audio.GetAllSamples();

    // The count follows elapsed time, with system audio running or not.
    double rate = (static_cast<double>(n2 - n1) / 16000) / (d2 - d1);
    EXPECT_NEAR(rate, 1.0, 0.02);
    EXPECT_NEAR(static_cast<double>(all.size()) / 16000, d2, 0.02 * d2 + 0.15);
    // Both tones sound at the same time in the one stream.
    auto mid = static_cast<size_t>((playAt + 1.0) * 16000);
    EXPECT_GT(toneAmplitude(all, mid, 16000, 440), 0.3);
    EXPECT_GT(toneAmplitude(all, mid, 16000, 1000), 0.3);
    EXPECT_EQ(audio.droppedSamples(), 0u);
    // Two tones at volume 0.4 can add up to about 0.8, so the mix has to stay within full scale.
    for (float v : all) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST_F(AudioServer, StalledSystemAudioDoesNotStopTheMicrophone) {
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });
    AudioService audio(*prefs);
    ASSERT_TRUE(audio.StartRecording());
    Drain drain(audio);
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= 16000; }, 3));
    // The speaker stops rendering, so its monitor delivers nothing.
    ASSERT_EQ(run({"pactl", "suspend-sink", "test_speaker", "1"}), 0);
    // The speaker belongs to the shared server, so a failed ASSERT must not leave it suspended for
    // later tests. On the normal path this repeats the explicit resume below, asking for a state
    // the sink already has.
    struct Resume {
        ~Resume() { run({"pactl", "suspend-sink", "test_speaker", "0"}); }
    } resume;
    size_t atStall = drain.size();
    double stallAt = duration(audio);
    double playAt = stallAt;
    play(audio, sounds().speech(), "test_mic_feed");
    double playedFor = duration(audio) - stallAt;
    size_t during = drain.size() - atStall;
    // The transcription loop kept getting the microphone while system audio was stalled.
    EXPECT_GT(static_cast<double>(during) / 16000, playedFor - 0.5);
    ASSERT_EQ(run({"pactl", "suspend-sink", "test_speaker", "0"}), 0);
    // Another second is captured with the monitor running again, so the length check at the end
    // also covers the return from the stall: time must be neither lost nor counted twice.
    size_t atResume = drain.size();
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= atResume + 16000; }, 3));
    double elapsed = duration(audio);
    ASSERT_TRUE(audio.StopRecording());
    std::vector<float> all = drain.finish();

    auto [from, to] = loudSpan(all);
    auto [fileFrom, fileTo] = speechSpanInFile();
    EXPECT_NEAR(from, playAt + fileFrom, 0.35);
    EXPECT_NEAR(to - from, fileTo - fileFrom, 0.15);
    EXPECT_NEAR(static_cast<double>(all.size()) / 16000, elapsed, 0.02 * elapsed + 0.15);
}

TEST_F(AudioServer, DeviceLists) {
    AudioService audio(*prefs);
    auto inputs = audio.ListInputDevices();
    ASSERT_TRUE(inputs) << inputs.error().message;
    // Vector equality compares order as well as content, so the sequence of devices is part of
    // what is checked. The same holds for the loopback list.
    EXPECT_EQ(*inputs, (std::vector<AudioDevice>{
                           {hexOf("test_mic"), "Test-Microphone", true, false},
                           // An ordinary source whose name says "monitor of" is in both lists.
                           {hexOf("test_lookalike"), "Headset Monitor of Calls", true, false},
                       }));
    auto loopbacks = audio.ListLoopbackDevices();
    ASSERT_TRUE(loopbacks) << loopbacks.error().message;
    EXPECT_EQ(*loopbacks, (std::vector<AudioDevice>{
                              {hexOf("test_speaker.monitor"), "Monitor of Test-Speaker", false, true},
                              {hexOf("test_mic_feed.monitor"), "Monitor of Test-Mic-Feed", false, true},
                              {hexOf("test_lookalike"), "Headset Monitor of Calls", false, true},
                          }));
    // Identifiers read back as the source they came from.
    for (const auto& d : *loopbacks) {
        auto id = parseDeviceID(d.ID);
        ASSERT_TRUE(id);
        EXPECT_EQ(deviceIDString(*id), d.ID);
    }
}

TEST_F(AudioServer, StoredDeviceIdentifiers) {
    const std::string tone = sounds().tone(660, 0.6, 0.5);
    // When startError is set, the loop moves on after checking the message, so logLines, playTo
    // and heard have no effect in that case.
    struct Case {
        const char* name;
        std::string input, loopback;
        bool system;
        std::string startError;            // "" = the recording starts
        std::vector<std::string> logLines;
        // The sink is picked to tell sources apart. The chosen-microphone case plays to the
        // speaker, which the default microphone does not pick up, so hearing the tone proves the
        // chosen source was opened. The last case plays there too and expects silence, since it
        // records the default microphone alone.
        std::string playTo;                // where a tone is played; "" = nowhere
        bool heard;
    } cases[] = {
        {"chosen microphone", hexOf("test_lookalike"), "", false, "",
         {"[Audio] Using input device: " + hexOf("test_lookalike"), "[Audio] Recording started (mic only)"},
         "test_speaker", true},
        {"bad microphone identifier falls back to the default", "not-hex!", "", false, "",
         {"[Audio] Failed to decode device ID \"not-hex!\": invalid byte: U+006E 'n'"}, "test_mic_feed", true},
        {"missing microphone", hexOf("no_such_source"), "", false,
         "failed to init mic capture device: No such entity", {}, "", false},
        {"bad system-audio identifier opens the default speaker's monitor", "", "xyz", true, "",
         {"[Audio] Failed to decode device ID \"xyz\": invalid byte: U+0078 'x'",
          "[Audio] Initializing system audio capture (device: xyz)...",
          "[Audio] Recording started (mic + system audio)"},
         "test_speaker", true},
        {"missing system-audio source", "", hexOf("no_such_source"), true, "",
         {"[Audio] System audio capture failed (continuing with mic only): failed to init loopback device: No such "
          "entity",
          "[Audio] Recording started (mic only)"},
         "test_speaker", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preferences object is shared by the cases, so all three fields are written every
        // time; otherwise one case's device would carry over into the next.
        setPrefs([&](Preferences& p) {
            p.InputDeviceID = c.input;
            p.LoopbackDeviceID = c.loopback;
            p.SystemAudioEnabled = c.system;
        });
        AudioService audio(*prefs);
        LogCapture log;
        auto r = audio.StartRecording();
        if (!c.startError.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.startError);
            EXPECT_FALSE(audio.GetRecordingState()->IsRecording);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(waitUntil([&] { return total(audio) >= 4800; }, 3));
        if (!c.playTo.empty()) {
            play(audio, tone, c.playTo);
            size_t atEnd = total(audio);
            // Waits for 0.4 s more after the player exits, so the end of the tone is in the buffer
            // before the stop.
            ASSERT_TRUE(waitUntil([&] { return total(audio) >= atEnd + 6400; }, 3));
        }
        ASSERT_TRUE(audio.StopRecording());
        auto all = *audio.GetAllSamples();
        // loudSpan returns -1 as the start when no 10 ms window passes its threshold, so any value
        // from 0 up means the tone was heard.
        double loud = loudSpan(all).first;
        EXPECT_EQ(loud >= 0, c.heard) << "loud from " << loud;
        std::string text = log.text();
        for (const auto& line : c.logLines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(AudioServer, SecondStartFailsAndTheFirstRecordingGoesOn) {
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });
    AudioService audio(*prefs);
    ASSERT_TRUE(audio.StartRecording());
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= 3200; }, 3));
    // Created after the first start, so the captured text holds what the refused start and the
    // later shutdown write.
    LogCapture log;
    auto again = audio.StartRecording();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "already recording");
    EXPECT_NE(log.text().find("[Audio] StartRecording called but already recording"), std::string::npos);
    // At least 3200 samples were there before the refused call. Had it cleared the buffers, the
    // count would have restarted near zero and missed the 3000 mark.
    size_t n = total(audio);
    EXPECT_GT(n, 3000u);  // the buffers were not emptied
    EXPECT_TRUE(waitUntil([&] { return total(audio) >= n + 3200; }, 3));
    EXPECT_TRUE(audio.GetRecordingState()->IsRecording);
    // Shutdown stops the recording.
    ASSERT_TRUE(audio.ServiceShutdown());
    EXPECT_FALSE(audio.GetRecordingState()->IsRecording);
    EXPECT_NE(log.text().find("[Audio] Recording stopped successfully"), std::string::npos);
    EXPECT_NE(log.text().find("[Audio] Service stopped"), std::string::npos);
}

TEST_F(AudioServer, NoServerGivesAClearErrorQuickly) {
    // The socket path lies in the fixture's fresh directory, where nothing listens, so connecting
    // fails at once instead of waiting for a timeout.
    ServerOverride none("unix:" + dir.path() + "/no-server/native");
    AudioService audio(*prefs);
    auto t0 = std::chrono::steady_clock::now();
    auto r = audio.StartRecording();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to init mic audio context: Connection refused");
    EXPECT_LT(took, 1.0);
    EXPECT_FALSE(audio.GetRecordingState()->IsRecording);
    auto inputs = audio.ListInputDevices();
    ASSERT_FALSE(inputs);
    EXPECT_EQ(inputs.error().message, "failed to init audio context: Connection refused");
    auto loopbacks = audio.ListLoopbackDevices();
    ASSERT_FALSE(loopbacks);
    EXPECT_EQ(loopbacks.error().message, "failed to init audio context: Connection refused");
}

TEST_F(AudioServer, NoMonitorMeansMicrophoneOnly) {
    PrivateServer server(/*micOnly=*/true);
    ASSERT_TRUE(server.ok());
    // Locals are destroyed in reverse order: the service goes first, then the old server address
    // is restored, then the private server is stopped.
    ServerOverride use(server.address());
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });
    AudioService audio(*prefs);
    // Having no monitor is not an error for the list call: it succeeds with an empty list, and the
    // recording below still starts.
    EXPECT_TRUE(audio.ListLoopbackDevices()->empty());
    LogCapture log;
    ASSERT_TRUE(audio.StartRecording());
    ASSERT_TRUE(audio.StopRecording());
    EXPECT_NE(log.text().find("[Audio] No system audio devices available, skipping loopback"), std::string::npos);
    EXPECT_NE(log.text().find("[Audio] Recording started (mic only)"), std::string::npos);
}

TEST_F(AudioServer, FrozenServerTimesOut) {
    PrivateServer server;
    ASSERT_TRUE(server.ok());
    ServerOverride use(server.address());
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });

    // Frozen while idle: the start gives up after its timeout instead of hanging.
    {
        AudioService audio(*prefs);
        // A stopped process keeps its listening socket, so the client meets silence rather than a
        // refused connection. That is what brings the timeout into play.
        ASSERT_EQ(kill(static_cast<pid_t>(server.pid()), SIGSTOP), 0);
        auto t0 = std::chrono::steady_clock::now();
        auto r = audio.StartRecording();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The server is woken before the assertions, so a failure does not leave it frozen, and
        // the second half of the test needs it running.
        kill(static_cast<pid_t>(server.pid()), SIGCONT);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "failed to init mic audio context: the sound server did not answer within 5000 ms");
        // Leaves 1.5 s over the 5 s timeout. Waiting out the timeout a second time, for system
        // audio, would take about 10 s and fail.
        EXPECT_LT(took, 6.5);
    }
    // Frozen during a recording: the stop is quick and keeps what was captured.
    {
        AudioService audio(*prefs);
        ASSERT_TRUE(audio.StartRecording());
        ASSERT_TRUE(waitUntil([&] { return total(audio) >= 16000; }, 3));
        ASSERT_EQ(kill(static_cast<pid_t>(server.pid()), SIGSTOP), 0);
        // Taken after the freeze. The final count may be larger, because samples already received
        // can still reach the buffer during the stop, but it must not be smaller.
        size_t before = total(audio);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(audio.StopRecording());
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kill(static_cast<pid_t>(server.pid()), SIGCONT);
        EXPECT_LT(took, 3.0);
        EXPECT_GE(total(audio), before);
    }
}

TEST_F(AudioServer, ServerKilledMidRecordingKeepsWhatWasCaptured) {
    PrivateServer server;
    ASSERT_TRUE(server.ok());
    ServerOverride use(server.address());
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });
    AudioService audio(*prefs);
    LogCapture log;
    ASSERT_TRUE(audio.StartRecording());
    Drain drain(audio);
    // Runs in the background because play() would return only after the player had ended, and the
    // kill has to land in the middle of the speech. The player inherits PULSE_SERVER, so it plays
    // to the private server.
    Child speech({"paplay", "--device=test_mic_feed", sounds().speech()});
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= 24000; }, 4));
    ASSERT_EQ(kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
    // Each source notices the kill on its own thread: wait for both lines, not the first.
    const std::string micEnded = "[Audio] Warning: microphone capture ended: Connection terminated";
    const std::string systemEnded = "[Audio] Warning: system audio capture ended: Connection terminated";
    EXPECT_TRUE(waitUntil([&] {
        std::string text = log.text();
        return text.find(micEnded) != std::string::npos && text.find(systemEnded) != std::string::npos;
    }, 3)) << log.text();
    // The exit status is ignored, as the player loses its server as well.
    speech.wait();
    // Losing both sources does not end the recording by itself; it stays open until StopRecording,
    // which must still succeed.
    EXPECT_TRUE(audio.GetRecordingState()->IsRecording);
    size_t taken = drain.size();
    EXPECT_TRUE(audio.StopRecording());
    std::vector<float> consumed = drain.finish();
    std::vector<float> all = *audio.GetAllSamples();
    EXPECT_EQ(consumed, all);
    EXPECT_GE(all.size(), taken);
    EXPECT_GE(all.size(), 24000u);
    EXPECT_GE(loudSpan(all).first, 0);  // the speech before the kill is there
    EXPECT_NE(log.text().find("[Audio] Recording stopped successfully"), std::string::npos);
}

// A recording to a file, mic and system audio mixed: the file trails capture by a few
// tenths of a second, holds what the loop took, and gets its final header at the stop;
// the next recording in memory does not touch it.
TEST_F(AudioServer, RecordingToAFileKeepsUpWithCaptureAndIsWholeAtTheStop) {
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = true; });
    AudioService audio(*prefs);
    std::string wav = dir.path() + "/audio.wav";
    ASSERT_TRUE(audio.StartRecordingToFile(wav));
    // The refusal has to come before the file is opened, so the second path must not exist
    // afterwards.
    EXPECT_FALSE(audio.StartRecordingToFile(dir.path() + "/second.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/second.wav"));
    Drain drain(audio);
    play(audio, sounds().speech(), "test_mic_feed");
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= 16000; }, 3));
    // On disk without a stop: what a kill would leave.
    auto fileSamples = [&] { return (std::filesystem::file_size(wav) - 44) / 2; };
    // Allows the file to be 8000 samples, half a second, behind what was drained. The margin is
    // added to the file's side, which avoids an unsigned subtraction that would wrap when the file
    // is ahead.
    ASSERT_TRUE(waitUntil([&] { return fileSamples() + 16000 * 0.5 >= drain.size(); }, 2)) << "the file lags";
    ASSERT_TRUE(audio.StopRecording());

    std::vector<float> consumed = drain.finish();
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    // Must be an ASSERT, because the loop below indexes both vectors with the same counter.
    ASSERT_EQ(saved->size(), consumed.size());
    EXPECT_EQ(fileSamples(), consumed.size());
    for (size_t i = 0; i < consumed.size(); ++i) {
        ASSERT_NEAR((*saved)[i], consumed[i], 1.0 / 32767 + 1e-6) << i;  // 16-bit steps
    }
    // Exact equality holds against the file and not against the drained floats: after a recording
    // to a file, GetAllSamples returns the values as rounded to 16 bits.
    EXPECT_EQ(*audio.GetAllSamples(), *saved);

    ASSERT_TRUE(audio.StartRecording());
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= 1600; }, 3));
    ASSERT_TRUE(audio.StopRecording());
    EXPECT_EQ(LoadSamplesFromWAV(wav)->size(), consumed.size());
}

// The page's voice sample shares capture with a session's recording to a file: while
// the recording runs, the page's calls refuse instead of stopping it or reading it, and
// the recording goes on whole. The page reads only a sample of its own, in memory.
TEST_F(AudioServer, ThePageCannotStopOrReadARecordingToAFile) {
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = false; });
    AudioService audio(*prefs);
    shell::Bridge page;
    page.bind(audio);
    // Calls the service the way the page does, by method name with an empty argument list, and
    // parses the JSON text that comes back.
    auto call = [&](const char* method) { return *parseJson(page.handleCall("AudioService", method, Json::array())); };

    std::string wav = dir.path() + "/audio.wav";
    ASSERT_TRUE(audio.StartRecordingToFile(wav));
    Drain drain(audio);
    for (const char* method : {"StopRecording", "GetAllSamples", "StartRecording"}) {
        EXPECT_EQ(call(method), Json({{"ok", false}, {"error", "a recording is running"}})) << method;
    }
    EXPECT_TRUE(audio.GetRecordingState()->IsRecording);
    // Counted after the refused calls, so the further second of samples shows that capture
    // outlived them.
    size_t before = drain.size();
    ASSERT_TRUE(waitUntil([&] { return drain.size() >= before + 16000; }, 3)) << "capture ended";
    // The session stops its recording on the service directly; the same request through the bridge
    // was refused above.
    ASSERT_TRUE(audio.StopRecording());
    std::vector<float> consumed = drain.finish();
    EXPECT_EQ(LoadSamplesFromWAV(wav)->size(), consumed.size());
    // The page gets a successful but empty result here, although the finished recording has
    // samples on disk.
    EXPECT_EQ(call("GetAllSamples"), Json({{"ok", true}, {"result", Json::array()}})) << "not the session's file";

    EXPECT_EQ(call("StartRecording")["ok"], true);
    ASSERT_TRUE(waitUntil([&] { return total(audio) >= 1600; }, 3));
    EXPECT_EQ(call("StopRecording")["ok"], true);
    EXPECT_FALSE(audio.GetRecordingState()->IsRecording);
    Json sample = call("GetAllSamples");
    ASSERT_EQ(sample["ok"], true);
    // Once the page has made its own recording, the bridge and the service must report the same
    // number of samples.
    EXPECT_EQ(sample["result"].size(), audio.GetAllSamples()->size());
    EXPECT_GE(sample["result"].size(), 1600u);
}
