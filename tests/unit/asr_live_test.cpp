// Live transcription control over its seams: capture fed by the test, the real session
// store, and the synthetic streaming model (it loads but cannot decode) with a scripted
// stream in place of the native one. The offline path with real speech is in
// tests/integration/asr_live_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "services/sessions/session.h"
#include "services/recording/recording_service.h"
#include "services/speech/asr.h"
#include "tests/unit/asr_probe.h"
#include "services/audio/audio_wav.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/scripted_stream.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// The first name is the model id that preferences, log lines and error texts use; the second is
// the folder name of the model's files. They are kept apart because two ids can share one folder,
// as AnotherModelIsLoadedAtTheNextStart does through the registry.
constexpr const char* kStreaming = "zipformer-streaming-en";
constexpr const char* kStreamingDir = "sherpa-onnx-streaming-zipformer-en-2023-06-26";

// Answers with a result the test has prepared and remembers each call as session id and sample
// count. The default result is a success with no speakers. Set result and delay before the stop
// that starts a diarization, because the call can still be running while the test goes on.
class FakeDiarizer : public SessionDiarizer {
public:
    Result<DiarizationResult> result = DiarizationResult{};
    std::chrono::milliseconds delay{0};

    Result<DiarizationResult> DiarizeSession(const std::string& id, const std::vector<float>& samples) override {
        // The sleep comes before the lock and before the call is noted, so a test can call seen()
        // during the delay without blocking, and a call still in its delay does not show there
        // yet.
        std::this_thread::sleep_for(delay);
        std::lock_guard l(mu);
        calls.push_back({id, samples.size()});
        return result;
    }
    // Returns a copy taken under the lock, so the caller can walk it while another call is being
    // added.
    std::vector<std::pair<std::string, size_t>> seen() {
        std::lock_guard l(mu);
        return calls;
    }

private:
    std::mutex mu;
    std::vector<std::pair<std::string, size_t>> calls;
};

class LiveAsr : public ::testing::Test {
protected:
    // FailedStartsLeaveNothingRunning also calls this by hand once per case, so it has to work
    // again over a directory already in use. It renews the model, the voice-activity file, the
    // preferences and both services, but not the fakes, the script or the recorded events.
    void SetUp() override {
        asrtest::installModel(dir.path(), kStreaming, kStreamingDir, asrtest::modelsDir() + "/" + kStreamingDir);
        // Present for the loader; not a detector, so a start goes on without one.
        writeText(dir.path() + "/models/silero_vad.onnx", "x");
        setPrefs([](Preferences& p) {
            p.ASRModelID = kStreaming;
            p.SaveAudioEnabled = true;
            p.DiarizationEnabled = true;
        });
        makeService(&diarizer, &events);
    }

    // Can be called again in a test to swap the diarizer or the event sink, which are handed over
    // only at construction. The recording service goes first because it was built on a reference
    // to the ASR service that the next line replaces. The link back is a plain pointer, so it is
    // set again for each new pair.
    void makeService(SessionDiarizer* d, shell::EventSink* sink) {
        recording.reset();
        asr = std::make_unique<ASRService>(prefs, &models);
        RecordingService::Parts parts;
        parts.diarizer = d;
        parts.events = sink;
        recording = std::make_unique<RecordingService>(prefs, audio, sessions, *asr, std::move(parts));
        asr->setRecordingOwner(recording.get());
        // Runs when a stream is created. It zeroes the sample counts but leaves script.next alone,
        // so a second transcription goes on with the next utterance of the list instead of
        // starting over. The lock is needed because the script is shared with the test's thread.
        probe(*asr).setOnlineDecoderFactory([this](const OnlineRecognizerHandle&) -> std::unique_ptr<OnlineDecoder> {
            std::lock_guard l(script.mu);
            ++script.streams;
            script.accepted = script.decoded = 0;
            return std::make_unique<ScriptedDecoder>(script);
        });
    }
    // Replaces the list and goes back to its first utterance. Use it when an earlier transcription
    // in the same test has already used up utterances; assigning script.utterances alone would
    // leave next pointing past them.
    void restartScript(std::vector<Script::Utterance> u) {
        std::lock_guard l(script.mu);
        script.utterances = std::move(u);
        script.next = 0;
        script.accepted = script.decoded = 0;
    }

    // Starts from the current preferences, so fields the change does not touch keep their values.
    // An ASSERT that fails in here marks the test failed but returns only from this helper; the
    // test's next line still runs.
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs.get();
        change(p);
        ASSERT_TRUE(prefs.SavePreferences(p));
    }
    // Feeds n samples in chunks, each taken by the loop (one batch) before the next.
    void feed(size_t n, size_t chunkSize = 16000) {
        // The last chunk takes what is left: 16001 samples go as 16000 and then 1, and 51200 in
        // chunks of 1600 make 32 batches of 0.1 s at 16 kHz. With n = 0 nothing is pushed and
        // nothing is waited for.
        for (size_t done = 0; done < n;) {
            size_t chunk = std::min<size_t>(chunkSize, n - done);
            audio.push(std::vector<float>(chunk, 0.1f));
            done += chunk;
            ASSERT_TRUE(waitFor([&] { return audio.pending() == 0; })) << "the loop stopped taking samples";
        }
    }
    // Polls every 5 ms. The condition is tested before the clock, so one that already holds
    // returns true at once, and one that comes true during the last sleep still counts.
    static bool waitFor(const std::function<bool()>& pred, double seconds = 5) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Gives an empty list when the directory does not exist, and also when "sessions" is a regular
    // file, which is how one failed-start case blocks the store.
    std::vector<std::string> sessionDirs() {
        std::vector<std::string> out;
        if (!fs::is_directory(dir.path() + "/sessions")) return out;
        for (auto& e : fs::directory_iterator(dir.path() + "/sessions")) out.push_back(e.path().filename());
        return out;
    }
    // Reads the file itself and not through SessionService, so the checks see what was really
    // written. A missing or undecodable file fails the test but still returns an empty Session, so
    // the caller can go on.
    Session stored(const std::string& id) {
        auto bytes = readFile(dir.path() + "/sessions/" + id + "/session.json");
        EXPECT_TRUE(bytes) << id;
        auto s = decodeSession(bytes ? *bytes : "");
        EXPECT_TRUE(s) << id;
        return s ? *s : Session{};
    }
    // The program's order: the recording stops and saves, then the recognizers go.
    bool shutdown() { return recording->ServiceShutdown() && asr->ServiceShutdown(); }
    // A failed start marks the test failed and returns an empty id; it does not end the test.
    std::string startOK(const std::string& language = "en") {
        auto r = asr->StartTranscription(language);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : "";
    }

    // Declared first, so it is destroyed last: the services and the model source below are built
    // on its path.
    TempDir dir;
    PreferencesService prefs{dir.path()};
    SessionService sessions{prefs};
    asrtest::FakeAudio audio;
    asrtest::FakeModelSource models{dir.path()};
    asrtest::RecordedEvents events;
    FakeDiarizer diarizer;
    // Declared before asr because the decoder factory stored there uses it; it must outlive the
    // streams.
    Script script;
    std::unique_ptr<ASRService> asr;
    std::unique_ptr<RecordingService> recording;  // declared after asr: goes first
};

// The endpoints cut the stream at 1, 1.5, 2 and 3 s (16000, 8000, 8000 and 16000 samples). Only
// the first and the last utterance are kept, yet the last one starts at 2 s: dropped and empty
// utterances still move the time on.
TEST_F(LiveAsr, StreamingSegmentsBecomeEventsAndTheSavedSession) {
    script.utterances = {
        {16000, "  Hello World \n"},
        {8000, " THANKS for watching "},  // dropped by the filter
        {8000, ""},                        // nothing said
        {16000, "second one"},
    };
    // Begun before the start, because the loading lines checked at the end are written during it.
    LogCapture log;
    std::string id = startOK("de");
    EXPECT_TRUE(*asr->IsTranscribing());
    EXPECT_TRUE(audio.recording());
    EXPECT_TRUE(probe(*asr).loaded().online);
    feed(48000 + 3200, 1600);  // 100 ms batches; a last 0.2 s that reaches no endpoint

    auto segs = events.named("asr:segment");
    ASSERT_EQ(segs.size(), 2u);
    // The text is trimmed but keeps its case, and there is no speaker field as long as no speaker
    // is known.
    EXPECT_EQ(encodeJson(segs[0].data, -1), R"({"text":"Hello World","startTime":0,"endTime":1})");
    EXPECT_EQ(encodeJson(segs[1].data, -1), R"({"text":"second one","startTime":2,"endTime":3})");
    EXPECT_EQ(script.resets, 4);  // after every endpoint, kept or not
    EXPECT_EQ(script.streams, 1);  // one stream for the whole transcription
    std::vector<TranscriptSegment> want = {{"Hello World", 0, 1, ""}, {"second one", 2, 3, ""}};
    EXPECT_EQ(*asr->GetTranscript(), want);

    auto stopped = asr->StopTranscription();
    ASSERT_TRUE(stopped) << stopped.error().message;
    // Two layers: the Result tells whether the stop failed, the optional inside it whether there
    // was anything to stop.
    ASSERT_TRUE(stopped->has_value());
    const Session& s = **stopped;
    EXPECT_FALSE(*asr->IsTranscribing());
    EXPECT_FALSE(audio.recording());
    EXPECT_EQ(s.ID, id);
    EXPECT_EQ(s.Language, "de");
    EXPECT_EQ(s.Segments, want);
    std::string wav = dir.path() + "/sessions/" + id + "/audio.wav";
    EXPECT_EQ(s.AudioPath, wav);
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->size(), 48000u + 3200u);
    // Only loose bounds are checked; the test does not expect the 3.2 s of fed audio here.
    EXPECT_GT(s.Duration, 0.0);
    EXPECT_LT(s.Duration, 30.0);

    // 3.2 s is long enough for a diarization to follow this stop. The fake finds no speakers, so
    // the stored segments match whether it has finished or not.
    Session onDisk = stored(id);
    EXPECT_EQ(onDisk.Segments, want);
    EXPECT_EQ(onDisk.AudioPath, wav);
    EXPECT_EQ(onDisk.Duration, s.Duration);
    // The transcript stays readable after the stop, until the next start.
    EXPECT_EQ(*asr->GetTranscript(), want);

    std::string text = log.text();
    // Only the presence of each line is checked, not the order. The VAD warning is expected
    // because the fixture's model file holds just "x". The sample line follows from the feed:
    // 48000 + 3200 = 51200, and 51200 / 16000 = 3.2 s.
    for (const std::string& line : {
             std::string("[ASR] StartTranscription called (language=de)"),
             std::string("[ASR] Ensuring recognizer is loaded..."),
             std::string("[ASR] Loaded streaming recognizer: zipformer-streaming-en"),
             std::string("[ASR] WARNING: Failed to recreate VAD during reset"),
             std::string("[ASR] Creating new session..."),
             std::string("[ASR] Starting audio recording..."),
             "[ASR] Transcription started, session: " + id,
             std::string("[ASR] StopTranscription called"),
             "[ASR] Stopping transcription for session " + id + " (2 segments so far)",
             std::string("[ASR] Collected 51200 audio samples (3.2s)"),
             std::string("[ASR] Flushing pending VAD speech..."),
             "[ASR] Transcription stopped, session: " + id + ", segments: 2",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    // The next start empties the transcript and makes a new stream.
    script.utterances.push_back({1600, "third"});
    // The new stream goes on at the fifth utterance, since next is not rewound. Its sample counts
    // do start at zero, so the 3200 samples left over from the first recording do not count, and
    // 1600 samples give a segment from 0 to 0.1 s.
    std::string id2 = startOK();
    EXPECT_NE(id2, id);
    EXPECT_TRUE(asr->GetTranscript()->empty());
    feed(1600);
    ASSERT_TRUE(asr->StopTranscription());
    EXPECT_EQ(script.streams, 2);
    std::vector<TranscriptSegment> third = {{"third", 0, 0.1, ""}};
    EXPECT_EQ(stored(id2).Segments, third);
}

// The streaming recognizer's running text as "asr:partial": each change once, at most one
// per 100 ms, nothing while nothing is said, cleared when the segment comes and at the stop.
TEST_F(LiveAsr, StreamingPartialTextFollowsTheStream) {
    // Words are spread evenly over an utterance: four over 32000 samples make one per 8000. The
    // fourth falls on the endpoint and so appears in the segment, not as a partial. The last
    // utterance has five words over 40000, so the 16000 samples fed before the stop reach "cut
    // off".
    script.utterances = {
        {16000, ""},                    // silence
        {32000, "one two three four"},  // a word every 0.5 s of decoding
        {40000, "cut off by the stop"},
    };
    setPrefs([](Preferences& p) { p.DiarizationEnabled = false; });  // its events would come after the stop
    startOK();
    feed(16000, 1600);
    // Compares the whole list of names, so even an empty partial sent during the silence would
    // fail here.
    EXPECT_EQ(events.names(), std::vector<std::string>{"recording:started"});
    feed(32000, 1600);
    feed(16000, 1600);  // two words of the last utterance said when the stop comes
    ASSERT_TRUE(asr->StopTranscription());

    // Partials and segments go into one list, so the check covers their order as well: the segment
    // comes before the clear that follows it. The interrupted utterance ends with a clear and no
    // segment, because it never reached its endpoint.
    std::vector<std::string> seen;
    std::vector<std::chrono::steady_clock::time_point> textTimes;
    for (auto& e : events.all()) {
        if (e.name.starts_with("recording:")) continue;
        if (e.name == "asr:segment") {
            seen.push_back("segment: " + e.data.at("text").get<std::string>());
            continue;
        }
        ASSERT_EQ(e.name, "asr:partial");
        ASSERT_EQ(e.data.size(), 1u);
        seen.push_back(e.data.at("text").get<std::string>());
        // Clears are left out of the timing because the 100 ms limit does not hold them back.
        if (!seen.back().empty()) textTimes.push_back(e.at);
    }
    std::vector<std::string> want = {
        "one", "one two", "one two three", "segment: one two three four", "", "cut", "cut off", "",
    };
    EXPECT_EQ(seen, want);
    // A clear goes out at once; a text never within 100 ms of the one before.
    for (size_t i = 1; i < textTimes.size(); ++i) {
        // One millisecond under the limit, as slack for the recorded times.
        EXPECT_GE(textTimes[i] - textTimes[i - 1], std::chrono::milliseconds(99)) << i;
    }
}

// A stop with nothing running is a success with an empty optional, while a second start is an
// error. The refused start must come to nothing before it touches anything: still one capture
// start and one session directory.
TEST_F(LiveAsr, StartAndStopRefusals) {
    LogCapture log;
    // Stop with nothing running: no session, no error.
    auto idle = asr->StopTranscription();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->has_value());
    EXPECT_NE(log.text().find("[ASR] StopTranscription: not transcribing, ignoring"), std::string::npos);

    startOK();
    auto again = asr->StartTranscription("en");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "already transcribing");
    EXPECT_NE(log.text().find("[ASR] StartTranscription rejected: already transcribing"), std::string::npos);
    EXPECT_EQ(audio.starts(), 1);
    EXPECT_EQ(sessionDirs().size(), 1u);

    ASSERT_TRUE(asr->StopTranscription());
    idle = asr->StopTranscription();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->has_value());
}

TEST_F(LiveAsr, ConcurrentStartsAndStopsLetOneThrough) {
    for (int round = 0; round < 5; ++round) {
        // Each slot begins as an error of its own, so a call that never stored its result shows up
        // as "not run" and not as a plausible refusal.
        std::vector<Result<std::string>> started(4, fail("not run"));
        {
            // The threads join when this vector leaves the block, so every result is written
            // before the checks read it. Each lambda refers to its own element of the results, not
            // to the loop variable, so no two threads write to the same slot.
            std::vector<std::jthread> callers;
            for (auto& r : started) callers.emplace_back([&] { r = asr->StartTranscription("en"); });
        }
        int ok = 0;
        for (auto& r : started) {
            if (r) {
                ++ok;
            } else {
                EXPECT_EQ(r.error().message, "already transcribing");
            }
        }
        EXPECT_EQ(ok, 1) << round;
        // The fake's counter runs on over the rounds, so one winner per round makes it round + 1.
        EXPECT_EQ(audio.starts(), round + 1);

        std::vector<Result<std::optional<Session>>> stopped(4, fail("not run"));
        {
            std::vector<std::jthread> callers;
            for (auto& r : stopped) callers.emplace_back([&] { r = asr->StopTranscription(); });
        }
        // Stops that lose the race succeed with no session, the same as a stop when idle; exactly
        // one caller gets the session back.
        int sessionsBack = 0;
        for (auto& r : stopped) {
            ASSERT_TRUE(r) << r.error().message;
            sessionsBack += r->has_value();
        }
        EXPECT_EQ(sessionsBack, 1) << round;
        EXPECT_FALSE(audio.recording());
    }
}

TEST_F(LiveAsr, FailedStartsLeaveNothingRunning) {
    // Each case breaks one thing with arrange and names the error the caller must see.
    // sessionCreated tells whether the start got far enough to leave a session in the store.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;       // "" when checked by prefix below
        std::string prefix;
        bool sessionCreated;
    };
    const Case cases[] = {
        {"model not installed",
         [&] { fs::remove(dir.path() + "/models/" + kStreaming + "/manifest.json"); },
         "failed to load ASR model: ASR model \"zipformer-streaming-en\" is not installed, please download it first",
         "", false},
        {"voice-activity model missing",
         [&] {
             // Both steps are needed: a missing file makes the loader try a download, and only the
             // failing download turns that into an error.
             fs::remove(dir.path() + "/models/silero_vad.onnx");
             models.vadDownloadError = "HTTP 404 for https://example.invalid/silero_vad.onnx";
         },
         "failed to load ASR model: failed to ensure VAD model: HTTP 404 for https://example.invalid/silero_vad.onnx",
         "", false},
        {"unknown model",
         [&] {
             // The manifest is there so that the case cannot fail for a missing installation; what
             // remains wrong is the id, which the registry does not know.
             setPrefs([](Preferences& p) { p.ASRModelID = "custom-streaming"; });
             writeText(dir.path() + "/models/custom-streaming/manifest.json", "{}");
         },
         "failed to load ASR model: unknown model: custom-streaming", "", false},
        {"capture fails", [&] { audio.startError = "no microphone: device busy"; },
         "failed to start recording: no microphone: device busy", "", true},
        {"session store unwritable", [&] { writeText(dir.path() + "/sessions", "a file, not a directory"); }, "",
         "failed to create session dir: ", false},
    };
    for (const auto& c : cases) {
        SetUp();  // a fresh service over the same directory
        fs::remove_all(dir.path() + "/sessions");
        c.arrange();
        LogCapture log;
        // The fake capture is shared by all the cases, so its count is compared with the one
        // before the start. A capture that fails to start is not counted either.
        int startsBefore = audio.starts();
        auto r = asr->StartTranscription("en");
        ASSERT_FALSE(r) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message, c.error) << c.name;
        } else {
            // Only the beginning is compared, because the rest of the message comes from the file
            // system. rfind with position 0 works as a starts-with test.
            EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message;
        }
        EXPECT_FALSE(*asr->IsTranscribing()) << c.name;
        EXPECT_FALSE(audio.recording()) << c.name;
        EXPECT_EQ(audio.starts(), startsBefore) << c.name;
        // The session is created before the capture starts, so of these cases only the failing
        // capture leaves one behind.
        EXPECT_EQ(sessionDirs().size(), c.sessionCreated ? 1u : 0u) << c.name;
        if (c.sessionCreated) {
            // It stays in the store, empty.
            auto s = sessions.GetSession(sessionDirs()[0]);
            ASSERT_TRUE(s) << c.name;
            EXPECT_TRUE(s->Segments && s->Segments->empty()) << c.name;
        }
        // Nothing runs, so a stop has nothing to stop.
        auto stop = asr->StopTranscription();
        ASSERT_TRUE(stop) << c.name;
        EXPECT_FALSE(stop->has_value()) << c.name;

        // Restore what the case broke.
        fs::remove_all(dir.path() + "/sessions");
        // SetUp does not clear the two injected errors, so without these lines they would carry
        // over into the next case.
        audio.startError.reset();
        models.vadDownloadError.reset();
        asrtest::installModel(dir.path(), kStreaming, kStreamingDir, asrtest::modelsDir() + "/" + kStreamingDir);
        writeText(dir.path() + "/models/silero_vad.onnx", "x");
        setPrefs([](Preferences& p) { p.ASRModelID = kStreaming; });
    }
}

// The third case has saving switched on but feeds nothing: no file is written, and the path stays
// empty in both the returned and the stored session. The other recordings last 0.2 s, too short
// for a diarization.
TEST_F(LiveAsr, StopSavesAudioOnlyWhenAskedAndWhenThereIsAny) {
    struct Case {
        bool saveAudio;
        size_t samples;
        bool wav;
    } cases[] = {{true, 3200, true}, {false, 3200, false}, {true, 0, false}};
    for (const auto& c : cases) {
        setPrefs([&](Preferences& p) { p.SaveAudioEnabled = c.saveAudio; });
        std::string id = startOK();
        feed(c.samples);
        auto r = asr->StopTranscription();
        ASSERT_TRUE(r && r->has_value());
        std::string wav = dir.path() + "/sessions/" + id + "/audio.wav";
        EXPECT_EQ(fs::exists(wav), c.wav) << c.saveAudio << " " << c.samples;
        EXPECT_EQ((*r)->AudioPath, c.wav ? wav : "");
        EXPECT_EQ(stored(id).AudioPath, c.wav ? wav : "");
        // Stopped with no segments: saved with an empty list.
        EXPECT_TRUE(stored(id).Segments && stored(id).Segments->empty());
    }
}

// A failed audio write is the stop's error, not a log line: the session is saved with its
// transcript and keeps the file, even with audio saving off, and the user is told.
TEST_F(LiveAsr, AudioThatCannotBeWrittenIsTheStopsErrorAndKeepsTheFile) {
    setPrefs([](Preferences& p) { p.SaveAudioEnabled = false; });
    restartScript({{1600, "kept words"}});
    std::string id = startOK();
    feed(1600);
    // Waits for the segment, so that the transcript already holds the words when the stop fails.
    ASSERT_TRUE(waitFor([&] { return asr->GetTranscript()->size() == 1; }));
    // Set after the start, so that only the stop fails. The fake still leaves a readable file with
    // the 1600 samples, which lets the test check that the session points to it.
    audio.stopError = "write /x/audio.wav: no space left on device";
    LogCapture log;
    auto r = asr->StopTranscription();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to save audio: write /x/audio.wav: no space left on device");
    std::string wav = dir.path() + "/sessions/" + id + "/audio.wav";
    EXPECT_EQ(stored(id).AudioPath, wav);
    EXPECT_EQ(stored(id).Segments->size(), 1u);
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->size(), 1600u);
    // The stop reports an error but is complete: the service is idle again and no second stop is
    // needed.
    EXPECT_FALSE(*asr->IsTranscribing());
    EXPECT_NE(log.text().find("[ASR] Failed to save audio: "), std::string::npos);
}

TEST_F(LiveAsr, SessionGoneAtStopIsAnErrorAndNothingIsWritten) {
    std::string id = startOK();
    feed(1600);
    // The store allows deleting a session that is being recorded. The stop then has nothing to
    // save into and must not bring the directory back, but it still ends the capture and the
    // transcribing state.
    ASSERT_TRUE(sessions.DeleteSession(id));
    auto r = asr->StopTranscription();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "session not found: " + id);
    EXPECT_FALSE(*asr->IsTranscribing());
    EXPECT_FALSE(audio.recording());
    EXPECT_FALSE(fs::exists(dir.path() + "/sessions/" + id));
    EXPECT_TRUE(diarizer.seen().empty());
}

// Speakers after a stop: only for recordings longer than one second, when enabled and a
// diarizer exists; the labels are merged into the saved transcript.
TEST_F(LiveAsr, DiarizationAfterTheStop) {
    // The limit is strict: 16000 samples at 16 kHz are exactly one second and do not run, 16001
    // do. The last two cases are 2 s long, so only the switched-off preference or the absent
    // diarizer can be what prevents the run.
    struct Case {
        const char* name;
        size_t samples;
        bool enabled;
        bool withDiarizer;
        bool runs;
    } cases[] = {
        {"exactly one second", 16000, true, true, false},
        {"one sample more", 16001, true, true, true},
        {"disabled", 32000, false, true, false},
        {"no diarizer", 32000, true, false, false},
    };
    for (const auto& c : cases) {
        setPrefs([&](Preferences& p) { p.DiarizationEnabled = c.enabled; });
        // New services for each case, because the diarizer is fixed at construction and the case
        // before ended in a shutdown. The fake diarizer and the event list live on, so the checks
        // below compare counts with those taken before the start.
        makeService(c.withDiarizer ? &diarizer : nullptr, &events);
        size_t callsBefore = diarizer.seen().size();
        auto diarizationEvents = [&] {
            size_t n = 0;
            for (auto& e : events.all()) n += e.name.starts_with("diarization:");
            return n;
        };
        size_t eventsBefore = diarizationEvents();
        std::string id = startOK();
        feed(c.samples);
        ASSERT_TRUE(asr->StopTranscription());
        ASSERT_TRUE(shutdown());  // waits for the diarization
        auto calls = diarizer.seen();
        ASSERT_EQ(calls.size(), callsBefore + (c.runs ? 1 : 0)) << c.name;
        if (c.runs) {
            EXPECT_EQ(calls.back().first, id) << c.name;
            EXPECT_EQ(calls.back().second, c.samples) << c.name;
        }
        // A run adds two events, the start and the completion; a case that does not run must add
        // none, not even a start.
        EXPECT_EQ(diarizationEvents(), eventsBefore + (c.runs ? 2 : 0)) << c.name;
    }
}

TEST_F(LiveAsr, DiarizationOutcomesAndTheirEvents) {
    // A transcript segment from 1.0 to 3.0 s (the utterances below): B overlaps it
    // 1.5 s, A 0.5 s.
    DiarizationResult found;
    // Against the segment from 1.0 to 3.0 s, speaker-0 overlaps from 1.0 to 1.5 (0.5 s) and
    // speaker-1 from 1.5 to 3.0 (1.5 s). The larger overlap wins, so the expected label is
    // speaker-1.
    found.segments = {{"", 0.0, 1.5, "speaker-0"}, {"", 1.5, 3.5, "speaker-1"}};
    found.speakers = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
    DiarizationResult onlySegments;
    // Segments that carry labels but come without a speaker list count as no speakers: no label
    // reaches the transcript and the event reports 0.
    onlySegments.segments = found.segments;

    struct Case {
        const char* name;
        Result<DiarizationResult> result;
        // The %s here and in log stands for the session id, which is known only after the start
        // and is filled in by strf at the check.
        std::string lastEvent;  // the compact JSON of the event after "diarization:start"
        std::string speakerOfSegment;
        size_t speakers;
        std::string log;
    };
    const Case cases[] = {
        {"speakers found", found, R"({"sessionId":"%s","speakers":2})", "speaker-1", 2,
         "[ASR] Auto-diarization complete for session %s: 2 speakers"},
        {"nothing found", DiarizationResult{}, R"({"sessionId":"%s","speakers":0})", "", 0,
         "[ASR] Auto-diarization: no speakers detected for session %s"},
        {"segments without speakers", onlySegments, R"({"sessionId":"%s","speakers":0})", "", 0,
         "[ASR] Auto-diarization: no speakers detected for session %s"},
        {"failure", fail("segmentation model missing"),
         R"({"sessionId":"%s","error":"segmentation model missing"})", "", 0,
         "[ASR] Auto-diarization failed: segmentation model missing"},
    };
    for (const auto& c : cases) {
        // Each case uses up both utterances, so the list has to be rewound; the silent first one
        // moves the segment to 1.0 to 3.0 s.
        restartScript({{16000, ""}, {32000, "the one"}});
        diarizer.result = c.result;
        // A new sink per case lets the test check the full event list. The service holds a pointer
        // to it, so the shutdown at the end of the round must come before it goes out of scope.
        asrtest::RecordedEvents seen;
        makeService(&diarizer, &seen);
        LogCapture log;
        std::string id = startOK();
        feed(48000);
        auto stopped = asr->StopTranscription();
        ASSERT_TRUE(stopped && stopped->has_value()) << c.name;
        std::vector<TranscriptSegment> plain = {{"the one", 1.0, 3.0, ""}};
        EXPECT_EQ((*stopped)->Segments, plain) << c.name;  // speakers come later
        // The diarization runs on after the stop has returned, so its final event is waited for
        // before the list is read.
        ASSERT_TRUE(seen.waitFor(c.result ? "diarization:complete" : "diarization:error", 1, 10)) << c.name;

        std::vector<asrtest::RecordedEvents::Event> all;
        for (auto& e : seen.all()) {
            if (e.name != "asr:partial") all.push_back(e);  // the live text has a test of its own
        }
        // The start, one segment, the stop, then the diarization's two.
        ASSERT_EQ(all.size(), 5u) << c.name;
        std::string idOnly = strf(R"({"sessionId":"%s"})", id.c_str());
        EXPECT_EQ(all[0].name, "recording:started");
        EXPECT_EQ(encodeJson(all[0].data, -1), idOnly);
        EXPECT_EQ(all[1].name, "asr:segment");
        EXPECT_EQ(all[2].name, "recording:stopped");
        EXPECT_EQ(encodeJson(all[2].data, -1), idOnly);
        EXPECT_EQ(all[3].name, "diarization:start") << c.name;
        EXPECT_EQ(encodeJson(all[3].data, -1), idOnly) << c.name;
        EXPECT_EQ(all[4].name, c.result ? "diarization:complete" : "diarization:error") << c.name;
        EXPECT_EQ(encodeJson(all[4].data, -1), strf(c.lastEvent.c_str(), id.c_str())) << c.name;

        // Read straight after the final event, before the shutdown: the labels have to be on disk
        // by the time "diarization:complete" is sent, so that a listener can reload the session.
        Session s = stored(id);
        ASSERT_TRUE(s.Segments && s.Segments->size() == 1) << c.name;
        EXPECT_EQ((*s.Segments)[0].SpeakerID, c.speakerOfSegment) << c.name;
        EXPECT_EQ((*s.Segments)[0].Text, "the one") << c.name;
        EXPECT_EQ(s.Speakers.size(), c.speakers) << c.name;
        ASSERT_TRUE(shutdown());
        std::string text = log.text();
        EXPECT_NE(text.find("[ASR] Starting auto-diarization for session " + id), std::string::npos) << c.name;
        EXPECT_NE(text.find(strf(c.log.c_str(), id.c_str())), std::string::npos) << c.name << "\n" << text;
    }
}

TEST_F(LiveAsr, ShutdownDuringARecordingSavesIt) {
    script.utterances = {{16000, "before the end"}};
    std::string id = startOK();
    // Two seconds, with diarization enabled: long enough that a normal stop would start one, so
    // its absence below comes from the shutdown alone.
    feed(32000);
    LogCapture log;
    ASSERT_TRUE(shutdown());
    EXPECT_FALSE(*asr->IsTranscribing());
    EXPECT_FALSE(audio.recording());
    // The shutdown also releases the recognizers, which is why the recording has to be stopped and
    // saved first.
    auto l = probe(*asr).loaded();
    EXPECT_FALSE(l.offline || l.online || l.vad);
    Session s = stored(id);
    std::vector<TranscriptSegment> want = {{"before the end", 0, 1, ""}};
    EXPECT_EQ(s.Segments, want);
    EXPECT_EQ(s.AudioPath, dir.path() + "/sessions/" + id + "/audio.wav");
    // The program is ending: no diarization is begun that nothing would wait for.
    EXPECT_TRUE(diarizer.seen().empty());
    std::string text = log.text();
    EXPECT_NE(text.find("[ASR] Shutting down: auto-diarization not started for session " + id), std::string::npos);
    EXPECT_NE(text.find("[ASR] Service stopped"), std::string::npos);
}

// The fake notes its call only after the 300 ms delay, so finding the call and the completion
// event right after the shutdown, with no further waiting, shows that the shutdown waited.
TEST_F(LiveAsr, ShutdownWaitsForADiarizationInProgress) {
    diarizer.delay = std::chrono::milliseconds(300);
    DiarizationResult found;
    found.segments = {{"", 0, 2, "speaker-0"}};
    found.speakers = {{"speaker-0", "Speaker 1"}};
    diarizer.result = found;
    startOK();
    feed(32000);
    ASSERT_TRUE(asr->StopTranscription());
    ASSERT_TRUE(shutdown());
    EXPECT_EQ(diarizer.seen().size(), 1u);
    EXPECT_EQ(events.named("diarization:complete").size(), 1u);
}

// A batch must not switch the recognizer kind under a live transcription.
TEST_F(LiveAsr, BatchCannotSwitchTheKindWhileLive) {
    startOK();
    setPrefs([](Preferences& p) { p.ASRModelID = "whisper-tiny.en"; });
    auto r = asr->TranscribeAudio(std::vector<float>(1600, 0.0f), "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot switch to model whisper-tiny.en while a transcription is running");
    EXPECT_TRUE(probe(*asr).loaded().online);
    // The refused batch must leave the recording intact: feed passes only if the loop still takes
    // samples.
    feed(1600);
    ASSERT_TRUE(asr->StopTranscription());
    // Once stopped the switch goes ahead (and here fails on the missing model).
    r = asr->TranscribeAudio({}, "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ASR model \"whisper-tiny.en\" is not installed, please download it first");
    EXPECT_FALSE(probe(*asr).loaded().online);
}

// Another model chosen during a recording is loaded at the next start, not under the
// recording: a batch meanwhile shares the live recognizer.
TEST_F(LiveAsr, AnotherModelIsLoadedAtTheNextStart) {
    constexpr const char* kOther = "zipformer-streaming-en-other";
    // The second id uses the same model files, so both are streaming models. The batch is
    // therefore not refused for switching kinds; it fails later, because the live recognizer
    // cannot do offline work.
    models.registry[kOther] = kStreamingDir;
    asrtest::installModel(dir.path(), kOther, kStreamingDir, asrtest::modelsDir() + "/" + kStreamingDir);
    startOK();
    setPrefs([&](Preferences& p) { p.ASRModelID = kOther; });
    // Begun after the first start, so its loading line is not in the capture and the check after
    // the stop can demand that neither the batch nor the stop loaded a model.
    LogCapture log;
    auto r = asr->TranscribeAudio(std::vector<float>(1600, 0.0f), "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no offline recognizer loaded");
    EXPECT_EQ(probe(*asr).loaded().modelID, kStreaming);
    feed(1600);
    ASSERT_TRUE(asr->StopTranscription());
    EXPECT_EQ(log.text().find("[ASR] Loaded streaming recognizer"), std::string::npos);

    std::string id = startOK();
    EXPECT_EQ(recording->recordingSessionID(), id);  // kept from retention
    EXPECT_EQ(probe(*asr).loaded().modelID, kOther);
    EXPECT_NE(log.text().find(std::string("[ASR] Loaded streaming recognizer: ") + kOther), std::string::npos);
    ASSERT_TRUE(asr->StopTranscription());
    EXPECT_EQ(recording->recordingSessionID(), "");
}

TEST_F(LiveAsr, RecordingToggleStartsAndStops) {
    // An empty language preference is stored in the session as "auto".
    setPrefs([](Preferences& p) { p.Language = ""; });
    // The toggle returns nothing, so the test reads its effect from the service state, and a
    // failed start shows only in the log.
    auto toggle = makeToggleRecord(recording.get(), prefs);
    toggle();
    ASSERT_TRUE(*asr->IsTranscribing());
    auto dirs = sessionDirs();
    ASSERT_EQ(dirs.size(), 1u);
    toggle();
    EXPECT_FALSE(*asr->IsTranscribing());
    Session s = stored(dirs[0]);
    EXPECT_EQ(s.Language, "auto");
    // Nothing was said, but the list must be present and empty, not absent.
    EXPECT_TRUE(s.Segments.has_value());

    // Removing the manifest alone would not be enough, since a recognizer that is already loaded
    // needs no files. The services can be started again after a shutdown, which the next toggle
    // relies on.
    fs::remove(dir.path() + "/models/" + std::string(kStreaming) + "/manifest.json");
    shutdown();  // unloads, so the next start loads again
    LogCapture log;
    toggle();
    EXPECT_FALSE(*asr->IsTranscribing());
    EXPECT_NE(log.text().find("[Hotkey] Start recording error: failed to load ASR model: ASR model "
                              "\"zipformer-streaming-en\" is not installed, please download it first"),
              std::string::npos);
}

TEST_F(LiveAsr, PageCallsReachTheMethods) {
    shell::Binder b("ASRService");
    asr->bindMethods(b);
    // Goes through the handler table as a page call would: arguments as a JSON array, result as
    // JSON.
    auto call = [&](const char* method, Json args) {
        auto it = b.handlers().find(method);
        EXPECT_NE(it, b.handlers().end()) << method;
        return it->second(args);
    };
    // An idle stop has no session to return, and the page sees that as null, not as an error.
    EXPECT_EQ(*call("StopTranscription", Json::array()), Json(nullptr));
    EXPECT_EQ(*call("IsTranscribing", Json::array()), Json(false));
    script.utterances = {{1600, "hi there"}};
    auto id = call("StartTranscription", Json::array({"en"}));
    ASSERT_TRUE(id && id->is_string());
    EXPECT_EQ(*call("IsTranscribing", Json::array()), Json(true));
    feed(1600);
    // 1600 samples are 0.1 s. As in the segment events, the speaker field is left out while it is
    // empty.
    EXPECT_EQ(encodeJson(*call("GetTranscript", Json::array()), -1),
              R"([{"text":"hi there","startTime":0,"endTime":0.1}])");
    auto stopped = call("StopTranscription", Json::array());
    ASSERT_TRUE(stopped && stopped->is_object());
    EXPECT_EQ((*stopped)["id"], *id);
    EXPECT_EQ(encodeJson((*stopped)["segments"], -1), R"([{"text":"hi there","startTime":0,"endTime":0.1}])");
    // The page imports through ImportService; the batch is not the page's to call.
    EXPECT_EQ(b.handlers().count("TranscribeAudio"), 0u);
}

}  // namespace
