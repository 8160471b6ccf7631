// The warnings about sound a recording misses, against the real test sound server
// (PulseAudio, or PipeWire with VESKO_SOUND_SERVER=pipewire): a tone on a second output,
// the capture moved there mid-recording, and a muted microphone.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <optional>

#include "core/json.h"
#include "services/audio/audio.h"
#include "services/audio/audio_wav.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"

using namespace vesko;
using namespace audiotest;
using Clock = std::chrono::steady_clock;
using Event = asrtest::RecordedEvents::Event;

namespace {

// Built on first use and kept until the process ends, so both tests draw their tones from one
// object.
Sounds& sounds() {
    static Sounds s;
    return s;
}

// What a command printed; nothing when it failed.
std::optional<std::string> output(const std::string& command) {
    // The pipe carries standard output only; what the command writes to standard error is not in
    // the result.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose gives the command's wait status, so a non-zero exit or a death by signal discards
    // even text already read.
    if (pclose(p) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Gives a copy of the first match. An event without a "kind" counts as having an empty one, so it
// is passed over instead of throwing.
std::optional<Event> find(asrtest::RecordedEvents& events, const std::string& name, const std::string& kind) {
    for (auto& e : events.named(name)) {
        if (e.data.value("kind", "") == kind) return e;
    }
    return std::nullopt;
}

std::optional<Event> waitFor(asrtest::RecordedEvents& events, const std::string& name, const std::string& kind,
                             double timeoutSec) {
    std::optional<Event> found;
    // The assignment inside the condition keeps the event that ended the wait; after a timeout
    // `found` is still empty.
    waitUntil([&] { return (found = find(events, name, kind)).has_value(); }, timeoutSec, 0.05);
    return found;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A process started in the background, its output discarded, and ended by the destructor.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        // These pointers lead into the strings of `argv`, which need to live only until
        // posix_spawnp returns. The cast is there because the call takes non-const pointers; it
        // does not write through them.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawnp reports failure by its return value and may leave the pid unspecified, so
        // it is set back to -1 for the destructor to recognise.
        if (posix_spawnp(&pid_, args[0], &quiet, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
    }
    ~Background() {
        // This guard matters: kill with -1 would signal every process the user may signal, not
        // just a missing child.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child, so no zombie stays behind, and blocks until it has really exited.
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

class SoundWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            VESKO_MISSING_ENVIRONMENT("needs the test sound server: run under scripts/with-test-servers.sh");
        }
        prefs = std::make_unique<PreferencesService>(dir.path());
    }
    void TearDown() override {
        // The mute is state of the server, not of the test, so it would outlive a test that an
        // assertion ended early. Unmuting a source that isn't muted changes nothing.
        run({"pactl", "set-source-mute", "test_mic", "0"});
        // The reader records from the second output's monitor, so it ends before that output is
        // unloaded.
        reader.reset();
        if (!secondOutput.empty()) run({"pactl", "unload-module", secondOutput});
    }
    // Changes a copy of the current preferences and saves it whole, so the fields `change` leaves
    // alone keep their values.
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs->get();
        change(p);
        ASSERT_TRUE(prefs->SavePreferences(p));
    }
    // A second output, "Test-Headphones", for this test only: the shared layout's device
    // lists stay as other tests know them.
    void addSecondOutput() {
        auto index = output("pactl load-module module-null-sink sink_name=test_headphones rate=48000 channels=2 "
                            "sink_properties=device.description=Test-Headphones");
        ASSERT_TRUE(index) << "cannot add a second output";
        // pactl prints the index of the new module. With its newline trimmed by output(), it can
        // go straight to unload-module in TearDown.
        secondOutput = *index;
        // The short list separates its columns with tabs, so the tab in the pattern ends the name
        // and a longer name with the same beginning doesn't match. A failed listing counts as not
        // there yet.
        auto listed = [] { return output("pactl list sinks short").value_or("").find("test_headphones\t"); };
        ASSERT_TRUE(waitUntil([&] { return listed() != std::string::npos; }, 3));
        // An idle null sink renders in 2 s blocks; a reader keeps it in small ones.
        reader = std::make_unique<Background>(
            std::vector<std::string>{"parec", "--raw", "--latency-msec=10", "-d", "test_headphones.monitor"});
    }
    void startWatch(AudioService& audio) {
        audio.startSoundWatch([this](const std::string& n, const Json& d) { events.emit(n, d); });
    }
    // Each warning raised was cleared, the last word about each kind being its clearing.
    void expectAllCleared() {
        for (const char* kind : {"system-audio-elsewhere", "microphone-silent"}) {
            int raised = 0;
            for (const auto& e : events.all()) {
                if (e.data.value("kind", "") != kind) continue;
                // A warning adds one and a clearing takes one away: warning, cleared runs 1, 0 and
                // passes, while two warnings in a row reach 2 and a clearing that comes first
                // reaches -1.
                raised += e.name == "audio:warning" ? 1 : -1;
                EXPECT_TRUE(raised == 0 || raised == 1) << kind << " raised twice or cleared unraised";
            }
            // Zero also results when the kind never occurred, so the tests assert separately that
            // their warning came.
            EXPECT_EQ(raised, 0) << kind;
        }
    }

    // Declared before `prefs`, and so destroyed after it: the preferences service is given this
    // directory's path.
    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    asrtest::RecordedEvents events;
    std::string secondOutput;  // its module index
    std::unique_ptr<Background> reader;
};

}  // namespace

TEST_F(SoundWatchTest, SoundOnAnotherOutputIsWarnedAndTheCaptureMovesThereWithoutAGap) {
    addSecondOutput();
    setPrefs([](Preferences& p) {
        p.SystemAudioEnabled = true;
        p.LoopbackDeviceID = hexOf("test_speaker.monitor");
    });
    AudioService audio(*prefs);
    std::string wav = dir.path() + "/audio.wav";
    // Taken before the recording starts, so positions in the file run slightly behind this clock;
    // the tolerances below absorb the start-up time.
    auto recordingStart = Clock::now();
    ASSERT_TRUE(audio.StartRecordingToFile(wav));
    startWatch(audio);
    ASSERT_EQ(audio.systemAudioSource(), "test_speaker.monitor");
    auto refused = audio.MoveSystemAudio("No-Such-Output");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(no output named "No-Such-Output")");

    // The tone must outlast the wait for the warning: even if that takes its full 10 s, about 2 s
    // remain to be recorded after the move.
    const double toneSec = 12;
    auto playStart = Clock::now();
    Child player({"paplay", "--device=test_headphones", sounds().tone(440, toneSec)});
    auto warned = waitFor(events, "audio:warning", "system-audio-elsewhere", 10);
    ASSERT_TRUE(warned) << "no warning while the tone plays on the other output";
    EXPECT_EQ(encodeJson(warned->data, -1),
              R"({"kind":"system-audio-elsewhere","recording":"Test-Speaker","playing":"Test-Headphones"})");
    EXPECT_GE(seconds(warned->at - playStart), 5.0);

    auto movedAt = Clock::now();
    // The move takes the output's description, the same text the warning gives as "playing", while
    // systemAudioSource() answers with the monitor's source name.
    auto moved = audio.MoveSystemAudio("Test-Headphones");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(audio.systemAudioSource(), "test_headphones.monitor");
    EXPECT_TRUE(waitFor(events, "audio:warning-cleared", "system-audio-elsewhere", 3)) << "the warning stays";

    EXPECT_EQ(player.wait(), 0);
    auto playEnd = Clock::now();
    // Half a second beyond the player's exit, so the end of the tone is in the file before
    // recording stops. An exit at 13.0 s means waiting for a duration of 13.5 s.
    double untilSec = seconds(playEnd - recordingStart) + 0.5;
    ASSERT_TRUE(waitUntil([&] { return audio.GetRecordingState()->Duration >= untilSec; }, 3));
    double duration = audio.GetRecordingState()->Duration;
    audio.stopSoundWatch();
    ASSERT_TRUE(audio.StopRecording());
    expectAllCleared();

    // The file holds the whole recording on the clock: nothing lost at the move...
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_NEAR(static_cast<double>(saved->size()) / 16000, duration, 0.5);
    // ...and the tone from the move to its end, in one stretch without holes.
    const size_t window = 1600;
    std::vector<double> loud;  // starts of the 100 ms windows where the tone is
    for (size_t at = 0; at + window <= saved->size(); at += window) {
        if (toneAmplitude(*saved, at, window, 440) > 0.1) loud.push_back(static_cast<double>(at) / 16000);
    }
    ASSERT_FALSE(loud.empty()) << "the tone never reached the recording";
    for (size_t i = 1; i < loud.size(); ++i) {
        // Neighbouring windows start 0.1 s apart, and a single window without the tone makes that
        // 0.2 s. The tolerance covers floating-point rounding only.
        EXPECT_NEAR(loud[i] - loud[i - 1], 0.1, 1e-6) << "a hole at " << loud[i - 1];
    }
    EXPECT_NEAR(loud.front(), seconds(movedAt - recordingStart), 0.6);
    // `loud` holds window starts, so 0.1 s is added to get the end of the last one: a window
    // starting at 16.9 s ends at 17.0 s.
    EXPECT_NEAR(loud.back() + 0.1, seconds(playEnd - recordingStart), 0.6);
}

TEST_F(SoundWatchTest, MutedMicrophoneIsWarnedAndTheWarningClearsWithSound) {
    // With system audio off the microphone is the only source, which is why the other kind of
    // warning must not appear below.
    setPrefs([](Preferences& p) { p.SystemAudioEnabled = false; });
    // Muted before the recording starts, so the captured audio is silent from its beginning.
    ASSERT_EQ(run({"pactl", "set-source-mute", "test_mic", "1"}), 0);
    AudioService audio(*prefs);
    auto start = Clock::now();
    ASSERT_TRUE(audio.StartRecordingToFile(dir.path() + "/audio.wav"));
    startWatch(audio);
    // Sound reaches the microphone all along; muted, it sends zeros.
    Child player({"paplay", "--device=test_mic_feed", sounds().tone(440, 15)});

    auto warned = waitFor(events, "audio:warning", "microphone-silent", 14);
    ASSERT_TRUE(warned) << "no warning from a muted microphone";
    EXPECT_EQ(encodeJson(warned->data, -1), R"({"kind":"microphone-silent"})");
    EXPECT_GE(seconds(warned->at - start), 9.5);  // 10 s of captured audio
    EXPECT_FALSE(find(events, "audio:warning", "system-audio-elsewhere")) << "no system audio is recorded";

    ASSERT_EQ(run({"pactl", "set-source-mute", "test_mic", "0"}), 0);
    auto cleared = waitFor(events, "audio:warning-cleared", "microphone-silent", 3);
    EXPECT_TRUE(cleared) << "the warning stays after the microphone came back";
    // Checked before wait(), while the answer still means something: the tone has to be playing
    // when the warning clears, since it is the sound that clears it.
    EXPECT_TRUE(player.running()) << "the tone ended before the microphone came back";
    EXPECT_EQ(player.wait(), 0);
    audio.stopSoundWatch();
    ASSERT_TRUE(audio.StopRecording());
    expectAllCleared();
}
