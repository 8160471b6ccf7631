// Live transcription end to end: the real sound server (scripts/start-pulse.sh) with
// espeak-ng speech played into its virtual microphone, the real AudioService, model
// manager and session store, sherpa-onnx with the synthetic Whisper model (speech ->
// "hello world") and the real Silero VAD. Also the live text ("asr:partial") of speech
// still being spoken.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "core/fsutil.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/audio/audio.h"
#include "services/audio/audio_wav.h"
#include "services/models/model_manager.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"

using namespace vesko;
using namespace audiotest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTiny = "whisper-tiny.en";
constexpr const char* kTinyDir = "sherpa-onnx-whisper-tiny.en";
// Nothing listens here: downloads fail at once instead of reaching the network.
constexpr const char* kNoDownloads = "http://127.0.0.1:9";

using Clock = std::chrono::steady_clock;

std::vector<float> readWave(const std::string& path) {
    auto s = LoadSamplesFromWAV(path);
    EXPECT_TRUE(s) << path;
    return s ? *s : std::vector<float>();
}

struct Span {
    double start, end;
};

// The voiced stretches of a recording, in seconds: 10 ms windows above -40 dBFS,
// pauses shorter than 0.4 s bridged.
std::vector<Span> speechSpans(const std::vector<float>& s) {
    const size_t w = 160;
    std::vector<Span> out;
    for (size_t i = 0; i + w <= s.size(); i += w) {
        if (rms(s, i, w) <= 0.01) continue;
        double a = static_cast<double>(i) / 16000, b = static_cast<double>(i + w) / 16000;
        if (!out.empty() && a - out.back().end < 0.4) {
            out.back().end = b;
        } else {
            out.push_back({a, b});
        }
    }
    return out;
}

class FixedDiarizer : public SessionDiarizer {
public:
    Result<DiarizationResult> DiarizeSession(const std::string&, const std::vector<float>&) override {
        DiarizationResult r;
        r.segments = {{"", 0, 3600, "speaker-0"}};
        r.speakers = {{"speaker-0", "Speaker 1"}};
        return r;
    }
};

class LiveTranscription : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER") || asrtest::speechDir().empty()) {
            VESKO_MISSING_ENVIRONMENT("needs the test sound server and fixtures: run under scripts/with-test-servers.sh");
        }
        env.set("VESKO_DOWNLOAD_BASE_URL", kNoDownloads);
        fs::create_directories(dir.path() + "/models");
        fs::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", dir.path() + "/models/silero_vad.onnx");
        asrtest::installModel(dir.path(), kTiny, kTinyDir, asrtest::modelsDir() + "/" + kTinyDir);
        prefs = std::make_unique<PreferencesService>(dir.path());
        setPrefs([](Preferences& p) {
            p.ASRModelID = kTiny;
            p.SystemAudioEnabled = false;
            p.SaveAudioEnabled = true;
            p.DiarizationEnabled = true;
        });
        sessions = std::make_unique<SessionService>(*prefs);
        ASSERT_TRUE(sessions->ServiceStartup({}));
        audio = std::make_unique<AudioService>(*prefs);
        ASSERT_TRUE(audio->ServiceStartup({}));
        models = std::make_unique<ModelManager>(*prefs, nullptr);
        ASSERT_TRUE(models->ServiceStartup({}));
        live = std::make_unique<asrtest::LiveStack>(*prefs, *audio, *sessions, *models, &diarizer, &events);
        asr = &live->asr;
        hello = asrtest::speechDir() + "/hello.wav";
        sentence = asrtest::speechDir() + "/sentence.wav";
    }
    void TearDown() override {
        live.reset();
        if (models) models->ServiceShutdown();
        if (audio) audio->ServiceShutdown();
    }
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs->get();
        change(p);
        ASSERT_TRUE(prefs->SavePreferences(p));
    }
    size_t recorded() { return audio->GetAllSamples()->size(); }
    // Waits until the recording has grown by `seconds`.
    void record(double seconds) {
        size_t until = recorded() + static_cast<size_t>(seconds * 16000);
        ASSERT_TRUE(waitUntil([&] { return recorded() >= until; }, seconds + 3)) << "capture stalled";
    }
    // Plays a file into the microphone; returns when the last sample has been played.
    Clock::time_point playIntoMic(const std::string& file) {
        Child player({"paplay", "--device=test_mic_feed", file});
        EXPECT_EQ(player.wait(), 0) << "paplay " << file;
        return Clock::now();
    }
    Session stored(const std::string& id) {
        auto bytes = readFile(dir.path() + "/sessions/" + id + "/session.json");
        EXPECT_TRUE(bytes) << id;
        auto s = decodeSession(bytes ? *bytes : "");
        EXPECT_TRUE(s) << id;
        return s ? *s : Session{};
    }
    std::vector<TranscriptSegment> segmentEvents() {
        std::vector<TranscriptSegment> out;
        for (auto& e : events.named("asr:segment")) {
            TranscriptSegment s;
            EXPECT_TRUE(fromJson(e.data, s));
            EXPECT_FALSE(e.data.contains("speakerId"));
            out.push_back(s);
        }
        return out;
    }

    ScopedEnv env;  // first: restored after the services have stopped
    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<AudioService> audio;
    std::unique_ptr<ModelManager> models;
    FixedDiarizer diarizer;
    asrtest::RecordedEvents events;
    std::unique_ptr<asrtest::LiveStack> live;
    ASRService* asr = nullptr;
    std::string hello, sentence;
};

TEST_F(LiveTranscription, SpeechAtTheMicrophoneBecomesSegmentsWhereItWas) {
    auto started = Clock::now();
    auto id = asr->StartTranscription("en");
    ASSERT_TRUE(id) << id.error().message;
    record(1.0);
    EXPECT_EQ(events.names(), std::vector<std::string>{"recording:started"});  // silence gives nothing

    playIntoMic(hello);
    ASSERT_TRUE(events.waitFor("asr:segment", 1, 5));
    record(1.0);
    EXPECT_EQ(events.named("asr:segment").size(), 1u);  // nor does the silence after it
    playIntoMic(hello);
    ASSERT_TRUE(events.waitFor("asr:segment", 2, 5));
    record(0.5);

    auto stopped = asr->StopTranscription();
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_TRUE(stopped->has_value());
    const Session& s = **stopped;
    EXPECT_FALSE(audio->GetRecordingState()->IsRecording);

    auto segs = segmentEvents();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(s.Segments, segs);
    std::vector<float> all = *audio->GetAllSamples();
    auto spans = speechSpans(all);
    ASSERT_EQ(spans.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(segs[i].Text, "hello world");
        EXPECT_EQ(segs[i].SpeakerID, "");
        EXPECT_NEAR(segs[i].StartTime, spans[i].start, 0.3) << i;
        EXPECT_NEAR(segs[i].EndTime, spans[i].end, 0.3) << i;
    }

    // The start (loading the models) takes a while on a loaded or instrumented build:
    // the recording is never longer than the call, and as long as its audio.
    EXPECT_LE(s.Duration, elapsed);
    EXPECT_NEAR(s.Duration, static_cast<double>(all.size()) / 16000, 0.5);
    std::string wav = dir.path() + "/sessions/" + *id + "/audio.wav";
    EXPECT_EQ(s.AudioPath, wav);
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->size(), all.size());

    // Speakers arrive after the stop and are merged into the saved transcript.
    ASSERT_TRUE(events.waitFor("diarization:complete", 1, 10));
    std::vector<std::string> order = {"recording:started", "asr:segment",       "asr:segment",
                                      "recording:stopped", "diarization:start", "diarization:complete"};
    std::vector<std::string> names = events.names();
    std::erase(names, "asr:partial");  // the live text has tests of its own
    EXPECT_EQ(names, order);
    Session after = stored(*id);
    ASSERT_TRUE(after.Segments && after.Segments->size() == 2);
    for (const auto& seg : *after.Segments) EXPECT_EQ(seg.SpeakerID, "speaker-0");
    ASSERT_EQ(after.Speakers.size(), 1u);
    EXPECT_EQ(after.Duration, s.Duration);
    EXPECT_EQ(after.AudioPath, wav);
}

TEST_F(LiveTranscription, StopDuringSpeechFlushesTheLastSegment) {
    setPrefs([](Preferences& p) {
        p.SaveAudioEnabled = false;
        p.DiarizationEnabled = false;
    });
    auto id = asr->StartTranscription("en");
    ASSERT_TRUE(id) << id.error().message;
    record(0.5);
    Child player({"paplay", "--device=test_mic_feed", sentence});
    // Stop 1.2 s into the speech, while it still runs.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto spans = speechSpans(*audio->GetAllSamples());
            return !spans.empty() && static_cast<double>(recorded()) / 16000 - spans[0].start > 1.2;
        },
        5));
    EXPECT_TRUE(events.named("asr:segment").empty());
    auto stopped = asr->StopTranscription();
    player.wait();
    ASSERT_TRUE(stopped && stopped->has_value());
    const Session& s = **stopped;

    auto segs = segmentEvents();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(s.Segments, segs);
    EXPECT_EQ(segs[0].Text, "hello world");
    std::vector<float> all = *audio->GetAllSamples();
    auto spans = speechSpans(all);
    ASSERT_FALSE(spans.empty());
    EXPECT_NEAR(segs[0].StartTime, spans[0].start, 0.3);
    // The segment runs to the end of the recording, where the stop cut the speech.
    EXPECT_NEAR(segs[0].EndTime, static_cast<double>(all.size()) / 16000, 0.1);

    // Live text shown before the stop is cleared by it.
    auto partials = events.named("asr:partial");
    if (!partials.empty()) EXPECT_EQ(partials.back().data.at("text"), "");

    EXPECT_FALSE(fs::exists(dir.path() + "/sessions/" + *id + "/audio.wav"));
    EXPECT_EQ(s.AudioPath, "");
    EXPECT_EQ(stored(*id).Segments, segs);
}

TEST_F(LiveTranscription, ShutdownDuringARecordingSavesIt) {
    auto id = asr->StartTranscription("en");
    ASSERT_TRUE(id) << id.error().message;
    record(0.3);
    playIntoMic(hello);
    ASSERT_TRUE(events.waitFor("asr:segment", 1, 5));
    ASSERT_TRUE(live->recording.ServiceShutdown());
    EXPECT_FALSE(audio->GetRecordingState()->IsRecording);
    Session s = stored(*id);
    EXPECT_EQ(s.Segments, segmentEvents());
    EXPECT_EQ(s.AudioPath, dir.path() + "/sessions/" + *id + "/audio.wav");
    EXPECT_TRUE(fs::exists(s.AudioPath));
    EXPECT_GT(s.Duration, 0.5);
    EXPECT_TRUE(events.named("diarization:start").empty());  // not at shutdown
}

// Whisper makes up stock phrases on noise. The made-up model (tests/fixtures/gen_models.py)
// says one for every sound the detector lets through, in the real decoder: none becomes a
// segment, live or in the saved session.
TEST_F(LiveTranscription, MadeUpPhrasesNeverBecomeSegments) {
    setPrefs([](Preferences& p) { p.DiarizationEnabled = false; });
    asrtest::installModel(dir.path(), kTiny, kTinyDir, asrtest::modelsDir() + "/hallucinating/" + kTinyDir);
    auto id = asr->StartTranscription("en");
    ASSERT_TRUE(id) << id.error().message;
    record(0.3);
    playIntoMic(hello);
    record(1.5);  // the detector has closed the segment and it was decoded
    playIntoMic(hello);  // this one is decoded at the stop
    auto stopped = asr->StopTranscription();
    ASSERT_TRUE(stopped && stopped->has_value());
    for (const auto& seg : segmentEvents()) ADD_FAILURE() << "made-up segment: \"" << seg.Text << "\"";
    const Session& s = **stopped;
    EXPECT_TRUE(!s.Segments || s.Segments->empty());
    auto onDisk = stored(*id).Segments;
    EXPECT_TRUE(!onDisk || onDisk->empty());
}

// Through the real model manager: what is not installed is not started.
TEST_F(LiveTranscription, NothingStartsWithoutTheModels) {
    struct Case {
        const char* name;
        const char* remove;
        std::string error;  // a prefix
    } cases[] = {
        {"speech model", "/models/whisper-tiny.en/manifest.json",
         "failed to load ASR model: ASR model \"whisper-tiny.en\" is not installed, please download it first"},
        {"voice-activity model", "/models/silero_vad.onnx",
         "failed to load ASR model: failed to ensure VAD model: Get \"http://127.0.0.1:9/"},
    };
    for (const auto& c : cases) {
        asrtest::installModel(dir.path(), kTiny, kTinyDir, asrtest::modelsDir() + "/" + kTinyDir);
        fs::remove(dir.path() + c.remove);
        ModelManager manager(*prefs, nullptr);
        ASSERT_TRUE(manager.ServiceStartup({}));
        asrtest::LiveStack fresh(*prefs, *audio, *sessions, manager, nullptr, &events);
        auto r = fresh.asr.StartTranscription("en");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
        EXPECT_FALSE(*fresh.asr.IsTranscribing()) << c.name;
        EXPECT_FALSE(audio->GetRecordingState()->IsRecording) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() + "/sessions") && !fs::is_empty(dir.path() + "/sessions")) << c.name;
        manager.ServiceShutdown();
    }
}

// Capture delivers batches of any size; the detector's clock must stay the recording's.
TEST_F(LiveTranscription, SegmentTimesFollowTheRecordingWhateverTheBatchSizes) {
    auto speech = readWave(hello);
    auto [voicedFrom, voicedTo] = loudSpan(speech);
    for (size_t batch : {size_t{1600}, size_t{4321}}) {
        asrtest::FakeAudio fake;
        fake.source = batch == 1600 ? "" : "system";  // with and without system audio
        asrtest::FakeModelSource source(dir.path());
        asrtest::RecordedEvents seen;
        asrtest::LiveStack stack(*prefs, fake, *sessions, &source, nullptr, &seen);
        ASRService& service = stack.asr;
        ASSERT_TRUE(service.StartTranscription("en"));
        std::vector<float> stream(2 * 16000, 0.0f);  // the speech starts at 2 s
        stream.insert(stream.end(), speech.begin(), speech.end());
        stream.resize(stream.size() + 16000, 0.0f);
        for (size_t at = 0; at < stream.size(); at += batch) {
            size_t n = std::min(batch, stream.size() - at);
            fake.push(std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                         stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            ASSERT_TRUE(waitUntil([&] { return fake.pending() == 0; }, 3));
        }
        ASSERT_TRUE(seen.waitFor("asr:segment", 1, 5)) << batch;
        auto stopped = service.StopTranscription();
        ASSERT_TRUE(stopped && stopped->has_value());
        const auto& segs = *(*stopped)->Segments;
        ASSERT_EQ(segs.size(), 1u) << batch;
        EXPECT_NEAR(segs[0].StartTime, 2.0 + voicedFrom, 0.3) << batch;
        EXPECT_NEAR(segs[0].EndTime, 2.0 + voicedTo, 0.3) << batch;
        // Each segment carries where its own span was heard.
        EXPECT_EQ(segs[0].Source, fake.source);
        ASSERT_EQ(fake.sourceAsked.size(), 1u);
        EXPECT_EQ(fake.sourceAsked[0], std::make_pair(segs[0].StartTime, segs[0].EndTime));
    }
}

}  // namespace

namespace {

// The live text with the offline model: capture fed at its own pace by the test, the real
// detector deciding what is speech, the synthetic Whisper decoding it. The utterance runs
// 3.9 s, so it is decoded again while it is spoken, and its text shows before its segment.
TEST_F(LiveTranscription, LiveTextDuringSpeechAndNoneDuringSilence) {
    auto speech = readWave(sentence);
    ASSERT_GT(speech.size(), 3u * 16000);
    asrtest::FakeAudio fake;
    asrtest::FakeModelSource source(dir.path());
    asrtest::RecordedEvents seen;
    asrtest::LiveStack stack(*prefs, fake, *sessions, &source, nullptr, &seen);
    ASRService& service = stack.asr;
    ASSERT_TRUE(service.StartTranscription("en"));
    // One 100 ms batch per cycle, as capture delivers them.
    auto feed = [&](const std::vector<float>& samples) {
        for (size_t at = 0; at < samples.size(); at += 1600) {
            size_t n = std::min<size_t>(1600, samples.size() - at);
            fake.push(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                         samples.begin() + static_cast<std::ptrdiff_t>(at + n)));
            ASSERT_TRUE(waitUntil([&] { return fake.pending() == 0; }, 3));
        }
    };
    std::vector<float> silence(2 * 16000, 0.0f);

    feed(silence);
    EXPECT_EQ(seen.names(), std::vector<std::string>{"recording:started"});  // nothing decoded or shown in silence
    feed(speech);
    auto spoken = Clock::now();
    feed(silence);
    ASSERT_TRUE(seen.waitFor("asr:segment", 1, 5));
    feed(silence);

    auto live = seen.named("asr:partial");
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(encodeJson(live[0].data, -1), R"({"text":"hello world"})");
    EXPECT_LT(live[0].at, spoken);  // while the speech still came in
    EXPECT_EQ(encodeJson(live[1].data, -1), R"({"text":""})");
    // The segment replaces the live text: it comes first, the clear with it.
    std::vector<std::string> order = {"recording:started", "asr:partial", "asr:segment", "asr:partial"};
    EXPECT_EQ(seen.names(), order);
    EXPECT_EQ(seen.named("asr:segment")[0].data.at("text"), "hello world");

    auto stopped = service.StopTranscription();
    ASSERT_TRUE(stopped && stopped->has_value());
    order.push_back("recording:stopped");
    EXPECT_EQ(seen.names(), order);  // nothing shown, nothing to clear at the stop
}

}  // namespace
