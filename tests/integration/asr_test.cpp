// Speech recognition against the real sherpa-onnx: the synthetic Whisper model
// (speech -> "hello world", silence -> nothing), the real Silero VAD, espeak-ng speech.
// Broken models run in a child process: the test proves the process survives.
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/speech/silence_gate.h"
#include "services/speech/asr_config.h"
#include "tests/unit/asr_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/child_survives.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTiny = "whisper-tiny.en";
constexpr const char* kTinyDir = "sherpa-onnx-whisper-tiny.en";
constexpr const char* kSmall = "whisper-small";
constexpr const char* kSmallDir = "sherpa-onnx-whisper-small";
constexpr const char* kStreaming = "zipformer-streaming-en";
constexpr const char* kStreamingDir = "sherpa-onnx-streaming-zipformer-en-2023-06-26";

std::vector<float> readWave(const std::string& path) {
    const SherpaOnnxWave* w = SherpaOnnxReadWave(path.c_str());
    if (!w) return {};
    std::vector<float> out(w->samples, w->samples + w->num_samples);
    EXPECT_EQ(w->sample_rate, 16000) << path;
    SherpaOnnxFreeWave(w);
    return out;
}

// Seconds of the first and last sample louder than -34 dBFS: where the voice is.
std::pair<double, double> voiced(const std::vector<float>& s, size_t offset = 0) {
    size_t first = 0, last = 0;
    bool any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > 0.02f) {
            if (!any) first = i;
            last = i;
            any = true;
        }
    }
    return {static_cast<double>(offset + first) / 16000, static_cast<double>(offset + last + 1) / 16000};
}

class AsrIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (asrtest::speechDir().empty()) {
            VESKO_MISSING_ENVIRONMENT("VESKO_ASR_FIXTURES is not set: run under scripts/with-test-servers.sh");
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        fs::create_directories(dir.path() + "/models");
        useVad("v5");
        install(kTiny, kTinyDir);
        select(kTiny);
        prefs = std::make_unique<PreferencesService>(dir.path());
        models = std::make_unique<asrtest::FakeModelSource>(dir.path());
        sessions = std::make_unique<SessionService>(*prefs);
        asr = std::make_unique<ASRService>(*prefs, models.get());
        hello = readWave(asrtest::speechDir() + "/hello.wav");
        ASSERT_GT(hello.size(), 8000u);
    }

    std::string vadPath() const { return dir.path() + "/models/silero_vad.onnx"; }
    // The detector file is read whenever a detector is made.
    void useVad(const std::string& version) {
        fs::copy_file(asrtest::speechDir() + "/silero_vad_" + version + ".onnx", vadPath(),
                      fs::copy_options::overwrite_existing);
    }
    std::string modelDir(const char* id, const char* extracted) const {
        return dir.path() + "/models/" + id + "/" + extracted;
    }
    void install(const char* id, const char* extracted) {
        asrtest::installModel(dir.path(), id, extracted, asrtest::modelsDir() + "/" + extracted);
    }
    void select(const std::string& id, const std::string& language = "auto") {
        PreferencesService p(dir.path());
        auto v = p.get();
        v.ASRModelID = id;
        v.Language = language;
        ASSERT_TRUE(p.SavePreferences(v));
        if (prefs) {
            ASSERT_TRUE(prefs->SavePreferences(v));
        }
    }
    std::string broken(const std::string& name) const { return asrtest::modelsDir() + "/broken/" + name; }

    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<asrtest::FakeModelSource> models;
    std::unique_ptr<SessionService> sessions;
    asrtest::FakeAudio audio;
    std::unique_ptr<ASRService> asr;
    std::vector<float> hello;
};

TEST_F(AsrIntegration, LoadsWhisperWithTheRealDetector) {
    LogCapture log;
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    auto l = probe(*asr).loaded();
    EXPECT_TRUE(l.offline);
    EXPECT_TRUE(l.vad);
    EXPECT_FALSE(l.online);
    EXPECT_NE(log.text().find("[ASR] Loaded offline recognizer: whisper-tiny.en"), std::string::npos);
    EXPECT_EQ(models->vadDownloads, 0);

}

// A choice takes effect at the next load: another model of the same kind, or another
// language (the preference, or one named by the recording, which wins over it), loads
// again; the same choice keeps what is loaded.
TEST_F(AsrIntegration, AnotherModelOrLanguageLoadsAgain) {
    install(kSmall, kSmallDir);
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    struct Case {
        const char* model;
        const char* preferred;
        const char* requested;
        bool loads;
        const char* language;  // the loaded one
    } cases[] = {
        {kTiny, "auto", "", false, ""},
        {kSmall, "auto", "", true, ""},
        {kSmall, "auto", "auto", false, ""},
        {kSmall, "de", "", true, "de"},
        {kSmall, "de", "en", true, "en"},
        {kSmall, "en", "", false, "en"},
        {kSmall, "en", "auto", false, "en"},
        {kTiny, "en", "", true, "en"},
        {kTiny, "en", "en", false, "en"},
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.model) + "/" + c.preferred + "/" + c.requested;
        select(c.model, c.preferred);
        LogCapture log;
        ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded(c.requested)) << what;
        bool loaded = log.text().find("[ASR] Loaded offline recognizer: " + std::string(c.model)) != std::string::npos;
        EXPECT_EQ(loaded, c.loads) << what;
        auto l = probe(*asr).loaded();
        EXPECT_TRUE(l.offline && l.vad) << what;
        EXPECT_EQ(l.modelID, c.model) << what;
        EXPECT_EQ(l.language, c.language) << what;
    }
    // A batch names its language as a recording does.
    select(kSmall, "auto");
    auto r = asr->TranscribeAudio(hello, "de");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(probe(*asr).loaded().language, "de");
}

TEST_F(AsrIntegration, BatchFindsEachUtteranceWhereItWas) {
    // 1 s digital silence, speech, 2 s silence, speech, 1 s silence.
    std::vector<float> samples(16000, 0.0f);
    size_t first = samples.size();
    samples.insert(samples.end(), hello.begin(), hello.end());
    samples.resize(samples.size() + 32000, 0.0f);
    size_t second = samples.size();
    samples.insert(samples.end(), hello.begin(), hello.end());
    samples.resize(samples.size() + 16000, 0.0f);
    auto [start1, end1] = voiced(hello, first);
    auto [start2, end2] = voiced(hello, second);

    // v5 closes a segment right after the speech; v4 lingers on digital silence (here
    // until the flush for the second one) but never runs into the next utterance.
    struct Case {
        const char* vad;
        double endSlack;
    } cases[] = {{"v5", 0.3}, {"v4", 1.5}};
    for (const auto& c : cases) {
        useVad(c.vad);
        auto r = asr->TranscribeAudio(samples, "en");
        ASSERT_TRUE(r) << c.vad << ": " << r.error().message;
        ASSERT_EQ(r->size(), 2u) << c.vad;
        const auto& a = (*r)[0];
        const auto& b = (*r)[1];
        for (const auto& seg : *r) {
            EXPECT_EQ(seg.Text, "hello world") << c.vad;
            EXPECT_EQ(seg.SpeakerID, "") << c.vad;
        }
        EXPECT_NEAR(a.StartTime, start1, 0.3) << c.vad;
        EXPECT_NEAR(b.StartTime, start2, 0.3) << c.vad;
        EXPECT_GT(a.EndTime, end1 - 0.3) << c.vad;
        EXPECT_LT(a.EndTime, end1 + c.endSlack) << c.vad;
        EXPECT_GT(b.EndTime, end2 - 0.3) << c.vad;
        EXPECT_LT(b.EndTime, std::min(end2 + c.endSlack, samples.size() / 16000.0 + 0.032)) << c.vad;
        EXPECT_LT(a.EndTime, b.StartTime) << c.vad;
    }
}

TEST_F(AsrIntegration, BatchSpeechAtTheVeryEndIsFlushed) {
    // No silence after the speech: only the final flush closes the segment.
    std::vector<float> samples(8000, 0.0f);
    samples.insert(samples.end(), hello.begin(), hello.end());
    auto r = asr->TranscribeAudio(samples, "en");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Text, "hello world");

    auto sentence = readWave(asrtest::speechDir() + "/sentence.wav");
    r = asr->TranscribeAudio(sentence, "en");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Text, "hello world");
}

TEST_F(AsrIntegration, BatchSilenceGivesNothing) {
    for (size_t n : {size_t{0}, size_t{1000}, size_t{3 * 16000}}) {
        auto r = asr->TranscribeAudio(std::vector<float>(n, 0.0f), "en");
        ASSERT_TRUE(r) << n << ": " << r.error().message;
        EXPECT_TRUE(r->empty()) << n;
    }
    // The service's own detector is not the batch's.
    EXPECT_TRUE(probe(*asr).loaded().vad);
}

// Whisper makes up stock phrases on noise. The made-up model (tests/fixtures/gen_models.py)
// says one for every sound the detector lets through, in the real decoder; the same
// sound gives words through the plain model, and no made-up phrase reaches a transcript.
TEST_F(AsrIntegration, MadeUpPhrasesNeverReachABatchTranscript) {
    constexpr const char* kMadeUp = "whisper-made-up";
    models->registry[kMadeUp] = kTinyDir;
    asrtest::installModel(dir.path(), kMadeUp, kTinyDir, asrtest::modelsDir() + "/hallucinating/" + kTinyDir);
    std::vector<float> samples = hello;
    samples.resize(samples.size() + 16000, 0.0f);
    samples.insert(samples.end(), hello.begin(), hello.end());
    samples.resize(samples.size() + 16000, 0.0f);

    auto plain = asr->TranscribeAudio(samples, "en");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->size(), 2u);

    select(kMadeUp);
    LogCapture log;
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    EXPECT_NE(log.text().find("[ASR] Loaded offline recognizer: whisper-made-up"), std::string::npos) << log.text();
    auto r = asr->TranscribeAudio(samples, "en");
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& seg : *r) ADD_FAILURE() << "made-up text in the transcript: \"" << seg.Text << "\"";
}

TEST_F(AsrIntegration, SwitchingKindsFreesTheOtherKind) {
    install(kStreaming, kStreamingDir);
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    ASSERT_TRUE(probe(*asr).loaded().offline);

    select(kStreaming);
    LogCapture log;
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    auto l = probe(*asr).loaded();
    EXPECT_TRUE(l.online);
    EXPECT_FALSE(l.offline);
    EXPECT_FALSE(l.vad);
    EXPECT_NE(log.text().find("[ASR] Loaded streaming recognizer: zipformer-streaming-en"), std::string::npos);

    auto r = asr->TranscribeAudio(hello, "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no offline recognizer loaded");

    // A reset gives the streaming path a detector too.
    probe(*asr).resetVAD();
    EXPECT_TRUE(probe(*asr).loaded().vad);
    EXPECT_NE(log.text().find("[ASR] VAD reset complete"), std::string::npos);
    EXPECT_EQ(log.text().find("[ASR] Resetting VAD for new session..."), std::string::npos);

    select(kTiny);
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    l = probe(*asr).loaded();
    EXPECT_TRUE(l.offline);
    EXPECT_TRUE(l.vad);
    EXPECT_FALSE(l.online);

    probe(*asr).resetVAD();
    EXPECT_NE(log.text().find("[ASR] Resetting VAD for new session..."), std::string::npos);
    EXPECT_TRUE(probe(*asr).loaded().vad);

    ASSERT_TRUE(asr->ServiceShutdown());
    l = probe(*asr).loaded();
    EXPECT_FALSE(l.offline || l.online || l.vad);
    EXPECT_NE(log.text().find("[ASR] Service stopped"), std::string::npos);
}

TEST_F(AsrIntegration, UnknownModelFreesWhatWasLoaded) {
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    fs::create_directories(dir.path() + "/models/custom-streaming");
    writeText(dir.path() + "/models/custom-streaming/manifest.json", "{}");
    select("custom-streaming");
    auto r = probe(*asr).ensureRecognizerLoaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown model: custom-streaming");
    auto l = probe(*asr).loaded();
    EXPECT_FALSE(l.offline || l.online || l.vad);
}

TEST_F(AsrIntegration, MultilingualModelTakesTheLanguagePreference) {
    install(kSmall, kSmallDir);
    select(kSmall, "de");
    auto r = asr->TranscribeAudio(hello, "");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Text, "hello world");
}

// "Silence Threshold": sound that stays under it (here speech played quietly, as a
// voice in the next room) neither starts nor extends an utterance, while the default
// leaves ordinary speech untouched. Each case under a threshold has its twin without
// one, to show the detector would hear that sound.
TEST_F(AsrIntegration, SilenceThresholdKeepsQuietSoundOut) {
    double loudest = 0;
    for (size_t i = 0; i + 512 <= hello.size(); i += 512) loudest = std::max(loudest, windowRMS(&hello[i], 512));
    ASSERT_GT(loudest, 0.05);
    std::vector<float> quiet = hello;
    for (auto& v : quiet) v *= static_cast<float>(0.03 / loudest);
    auto recording = [](std::initializer_list<const std::vector<float>*> parts) {
        std::vector<float> out(16000, 0.0f);
        for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
        out.resize(out.size() + 16000, 0.0f);
        return out;
    };
    auto [speechStart, speechEnd] = voiced(hello, 16000);

    struct Case {
        const char* what;
        double threshold;
        std::vector<float> samples;
        size_t segments;
        double minEnd, maxEnd;  // of the one segment
    } cases[] = {
        {"quiet speech, no threshold", 0, recording({&quiet}), 1, 0, 99},
        {"quiet speech under the threshold", 0.04, recording({&quiet}), 0, 0, 0},
        {"speech, default threshold", 0.008, recording({&hello}), 1, speechEnd - 0.3, speechEnd + 0.3},
        {"speech, then quiet speech, no threshold", 0, recording({&hello, &quiet, &quiet}), 1, speechEnd + 1.0, 99},
        {"speech, then quiet speech under the threshold", 0.04, recording({&hello, &quiet, &quiet}), 1,
         speechEnd - 0.3, speechEnd + 0.8},
    };
    for (const auto& c : cases) {
        Preferences p = prefs->get();
        p.SilenceThreshold = c.threshold;
        ASSERT_TRUE(prefs->SavePreferences(p));
        auto r = asr->TranscribeAudio(c.samples, "");
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        ASSERT_EQ(r->size(), c.segments) << c.what;
        if (c.segments == 0) continue;
        const auto& seg = (*r)[0];
        EXPECT_EQ(seg.Text, "hello world") << c.what;
        EXPECT_NEAR(seg.StartTime, speechStart, 0.3) << c.what;
        EXPECT_GT(seg.EndTime, c.minEnd) << c.what;
        EXPECT_LT(seg.EndTime, c.maxEnd) << c.what;
    }
}

// A batch keeps the recognizer it started with: a shutdown or a switch to a streaming
// model meanwhile drops the service's references, and the objects go when the batch
// lets go of them.
TEST_F(AsrIntegration, BatchSurvivesTheRecognizerBeingDropped) {
    install(kStreaming, kStreamingDir);
    std::vector<float> samples;
    for (int i = 0; i < 6; ++i) {
        samples.insert(samples.end(), hello.begin(), hello.end());
        samples.resize(samples.size() + 16000, 0.0f);
    }
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded());
    for (int round = 0; round < 3; ++round) {
        Result<std::vector<TranscriptSegment>> r = fail("not run");
        std::jthread batch([&] { r = asr->TranscribeAudio(samples, "en"); });
        if (round == 1) {
            select(kStreaming);
            EXPECT_TRUE(probe(*asr).ensureRecognizerLoaded());
        } else {
            EXPECT_TRUE(asr->ServiceShutdown());
        }
        batch.join();
        // Either the batch ran first with the offline recognizer, or it came after the
        // switch and found none.
        if (r) {
            EXPECT_EQ(r->size(), 6u) << round;
        } else {
            EXPECT_EQ(r.error().message, "no offline recognizer loaded") << round;
        }
        select(kTiny);
    }
}

// --- broken models (tests/integration/child_survives.h)

class AsrBadModelDeathTest : public AsrIntegration {
protected:
    std::string load() {
        auto r = probe(*asr).ensureRecognizerLoaded();
        auto l = probe(*asr).loaded();
        if (r) return "loaded";
        // Nothing stays loaded after a failed load.
        return r.error().message + ((l.offline || l.online || l.vad) ? " (something left loaded)" : "");
    }
    // language "" takes the preferred one, as a recording's does.
    std::string transcribe(const std::string& language = "en") {
        auto r = asr->TranscribeAudio(hello, language);
        if (!r) return r.error().message;
        std::string out;
        for (const auto& s : *r) out += "[" + s.Text + "]";
        return out;
    }
};

TEST_F(AsrBadModelDeathTest, WhisperFiles) {
    std::string d = modelDir(kTiny, kTinyDir);
    const std::pair<std::string, std::string> cases[] = {
        {broken("whisper-encoder-missing-metadata.onnx"), "tiny.en-encoder.onnx"},
        {broken("garbage.onnx"), "tiny.en-encoder.onnx"},
        {broken("empty.onnx"), "tiny.en-encoder.onnx"},
        {broken("garbage.onnx"), "tiny.en-decoder.onnx"},
        {broken("garbage.onnx"), "tiny.en-tokens.txt"},
    };
    for (const auto& [from, file] : cases) {
        install(kTiny, kTinyDir);
        fs::copy_file(from, d + "/" + file, fs::copy_options::overwrite_existing);
        expectSurvives([&] { return load(); }, "failed to create offline recognizer for model whisper-tiny.en");
    }
    install(kTiny, kTinyDir);
    fs::remove(d + "/tiny.en-decoder.onnx");
    expectSurvives([&] { return load(); }, "failed to create offline recognizer for model whisper-tiny.en");
}

TEST_F(AsrBadModelDeathTest, VoiceActivityModel) {
    for (const char* bad : {"not-a-vad.onnx", "garbage.onnx", "empty.onnx"}) {
        fs::copy_file(broken(bad), vadPath(), fs::copy_options::overwrite_existing);
        expectSurvives([&] { return load(); }, "failed to create VAD");
        expectSurvives([&] { return transcribe(); }, "failed to create VAD");
    }
}

TEST_F(AsrBadModelDeathTest, VoiceActivityModelBrokenAfterLoad) {
    // Loaded fine (with the batch's language, so the batch does not load again); then the
    // file goes bad before a start or a batch remakes the detector.
    ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded("en"));
    fs::copy_file(broken("not-a-vad.onnx"), vadPath(), fs::copy_options::overwrite_existing);
    expectSurvives(
        [&] {
            LogCapture log;
            probe(*asr).resetVAD();
            bool warned = log.text().find("[ASR] WARNING: Failed to recreate VAD during reset") != std::string::npos;
            return std::string(warned && !probe(*asr).loaded().vad ? "no detector" : "detector?");
        },
        "no detector");
    expectSurvives([&] { return transcribe(); }, "failed to create VAD for batch transcription");
}

TEST_F(AsrBadModelDeathTest, StreamingModel) {
    asrtest::installModel(dir.path(), kStreaming, kStreamingDir, broken("streaming-missing-metadata"));
    select(kStreaming);
    expectSurvives([&] { return load(); }, "failed to create streaming recognizer for model zipformer-streaming-en");
}

TEST_F(AsrBadModelDeathTest, LanguageTheModelDoesNotKnow) {
    // The library ends the process when asked for an unknown language; the loader lets
    // the model detect the language instead.
    install(kSmall, kSmallDir);
    select(kSmall, "xx");
    expectSurvives(
        [&] {
            LogCapture log;
            std::string text = transcribe("");
            bool warned = log.text().find("[ASR] Warning: model whisper-small does not know language \"xx\", "
                                          "detecting the language instead") != std::string::npos;
            return text + (warned ? " (warned)" : "");
        },
        "[hello world] (warned)");
}

// Why the checks exist: handed the same files unchecked, the library ends the process.
bool endedAbnormally(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST_F(AsrBadModelDeathTest, TheLibraryEndsTheProcessOnUncheckedFiles) {
    std::string d = asrtest::modelsDir() + "/" + kTinyDir;
    ModelFiles f{broken("whisper-encoder-missing-metadata.onnx"), d + "/tiny.en-decoder.onnx", "",
                 d + "/tiny.en-tokens.txt"};
    auto offline = buildOfflineConfig(ModelKind::Whisper, f, "");
    EXPECT_EXIT(
        {
            SherpaOnnxCreateOfflineRecognizer(&offline->c);
            std::_Exit(0);
        },
        endedAbnormally, "");
    auto vad = buildVadConfig(broken("not-a-vad.onnx"), 0.15);
    EXPECT_EXIT(
        {
            SherpaOnnxCreateVoiceActivityDetector(&vad->c, 30);
            std::_Exit(0);
        },
        endedAbnormally, "");
}

}  // namespace
