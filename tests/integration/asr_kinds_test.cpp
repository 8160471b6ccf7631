// The offline model kinds beside Whisper against the real sherpa-onnx: the synthetic
// Parakeet (NeMo TDT transducer), Moonshine and SenseVoice models each say "hello world"
// for speech and nothing for silence. Each is checked, loaded with its own
// configuration, used by batch and live transcription and switched at the next
// recording; a damaged file of each is refused in a child process that must survive.
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/speech/asr_config.h"
#include "tests/unit/asr_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"
#include "tests/integration/child_survives.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* id;
    const char* dir;
};
const Kind kParakeet{"parakeet-tdt-0.6b-v2-int8", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8"};
const Kind kMoonshine{"moonshine-tiny-en-int8", "sherpa-onnx-moonshine-tiny-en-int8"};
const Kind kSenseVoice{"sense-voice-small-int8", "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17"};
const Kind kWhisper{"whisper-tiny.en", "sherpa-onnx-whisper-tiny.en"};
const Kind kKinds[] = {kParakeet, kMoonshine, kSenseVoice};

std::vector<float> readWave(const std::string& path) {
    const SherpaOnnxWave* w = SherpaOnnxReadWave(path.c_str());
    if (!w) return {};
    std::vector<float> out(w->samples, w->samples + w->num_samples);
    SherpaOnnxFreeWave(w);
    return out;
}

std::string texts(const std::vector<TranscriptSegment>& segs) {
    std::string out;
    for (const auto& s : segs) out += "[" + s.Text + "]";
    return out;
}

class AsrKinds : public ::testing::Test {
protected:
    void SetUp() override {
        if (asrtest::speechDir().empty()) {
            VESKO_MISSING_ENVIRONMENT("VESKO_ASR_FIXTURES is not set: run under scripts/with-test-servers.sh");
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        fs::create_directories(dir.path() + "/models");
        fs::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", dir.path() + "/models/silero_vad.onnx");
        install(kWhisper);
        for (const auto& k : kKinds) install(k);
        prefs = std::make_unique<PreferencesService>(dir.path());
        select(kWhisper.id);
        models = std::make_unique<asrtest::FakeModelSource>(dir.path());
        sessions = std::make_unique<SessionService>(*prefs);
        ASSERT_TRUE(sessions->ServiceStartup({}));
        asr = std::make_unique<ASRService>(*prefs, models.get());
        hello = readWave(asrtest::speechDir() + "/hello.wav");
        ASSERT_GT(hello.size(), 8000u);
    }

    void install(const Kind& k, const std::string& from = "") {
        asrtest::installModel(dir.path(), k.id, k.dir, from.empty() ? asrtest::modelsDir() + "/" + k.dir : from);
    }
    std::string modelDir(const Kind& k) const { return dir.path() + "/models/" + k.id + "/" + k.dir; }
    void select(const std::string& id, const std::string& vocabulary = "") {
        auto v = prefs->get();
        v.ASRModelID = id;
        v.Language = "auto";
        v.Vocabulary = vocabulary;
        ASSERT_TRUE(prefs->SavePreferences(v));
    }
    std::string broken(const std::string& name) const { return asrtest::modelsDir() + "/broken/" + name; }
    std::string batch(const std::vector<float>& samples) {
        auto r = asr->TranscribeAudio(samples, "");
        return r ? texts(*r) : r.error().message;
    }

    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<asrtest::FakeModelSource> models;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<ASRService> asr;
    std::vector<float> hello;
};

TEST_F(AsrKinds, EachKindLoadsAndTranscribesABatch) {
    std::vector<float> speechThenSilence(16000, 0.0f);
    speechThenSilence.insert(speechThenSilence.end(), hello.begin(), hello.end());
    speechThenSilence.resize(speechThenSilence.size() + 3 * 16000, 0.0f);
    for (const auto& k : kKinds) {
        select(k.id);
        LogCapture log;
        ASSERT_TRUE(probe(*asr).ensureRecognizerLoaded()) << k.id;
        EXPECT_NE(log.text().find(std::string("[ASR] Loaded offline recognizer: ") + k.id), std::string::npos);
        auto l = probe(*asr).loaded();
        EXPECT_TRUE(l.offline && l.vad && !l.online) << k.id;
        EXPECT_EQ(l.modelID, k.id);
        auto r = asr->TranscribeAudio(speechThenSilence, "");
        ASSERT_TRUE(r) << k.id << ": " << r.error().message;
        EXPECT_EQ(texts(*r), "[hello world]") << k.id;
        ASSERT_EQ(r->size(), 1u);
        EXPECT_NEAR((*r)[0].StartTime, 1.0, 0.4) << k.id;
        EXPECT_EQ(batch(std::vector<float>(3 * 16000, 0.0f)), "") << k.id;
    }
}

// The live loop takes whatever model the preference names at each start: the model
// changes between two recordings, never during one.
TEST_F(AsrKinds, EachKindTranscribesLiveFromTheNextRecording) {
    asrtest::FakeAudio fake;
    asrtest::RecordedEvents seen;
    asrtest::LiveStack stack(*prefs, fake, *sessions, models.get(), nullptr, &seen);
    std::vector<float> stream(16000, 0.0f);
    stream.insert(stream.end(), hello.begin(), hello.end());
    stream.resize(stream.size() + 2 * 16000, 0.0f);
    std::vector<std::string> order = {kWhisper.id};
    for (const auto& k : kKinds) order.push_back(k.id);
    for (const auto& id : order) {
        select(id);
        LogCapture log;
        ASSERT_TRUE(stack.asr.StartTranscription("")) << id;
        EXPECT_NE(log.text().find("[ASR] Loaded offline recognizer: " + id), std::string::npos) << id;
        // Chosen during the recording: used from the next one on.
        select(id == kWhisper.id ? kParakeet.id : kWhisper.id);
        for (size_t at = 0; at < stream.size(); at += 3200) {
            size_t n = std::min<size_t>(3200, stream.size() - at);
            fake.push(std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                         stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        ASSERT_TRUE(audiotest::waitUntil([&] { return fake.pending() == 0; }, 5)) << id;
        auto stopped = stack.asr.StopTranscription();
        ASSERT_TRUE(stopped && stopped->has_value()) << id;
        EXPECT_EQ(probe(stack.asr).loaded().modelID, id);
        ASSERT_TRUE((*stopped)->Segments) << id;
        EXPECT_EQ(texts(*(*stopped)->Segments), "[hello world]") << id;
    }
}

// The vocabulary reaches a transducer as hotwords: the synthetic Parakeet hears " vesko"
// as a close second to " world" after " hello", and the hotword tips it. A model that
// does not use the vocabulary transcribes as before; a change loads again.
TEST_F(AsrKinds, VocabularyBiasesTheTransducerAtTheNextLoad) {
    struct Case {
        const Kind& kind;
        const char* vocabulary;
        const char* want;
    } cases[] = {
        {kParakeet, "", "[hello world]"},
        {kParakeet, "vesko", "[hello vesko]"},
        {kParakeet, "  vesko : 3 \n\nKubernetes\n", "[hello vesko]"},
        {kParakeet, "Kubernetes", "[hello world]"},  // no pieces of this model: ignored
        {kMoonshine, "vesko", "[hello world]"},
        {kSenseVoice, "vesko", "[hello world]"},
    };
    for (const auto& c : cases) {
        select(c.kind.id, c.vocabulary);
        EXPECT_EQ(batch(hello), c.want) << c.kind.id << " " << c.vocabulary;
    }
    EXPECT_TRUE(fs::exists(dir.path() + "/models/" + kParakeet.id + "/vocabulary-hotwords.txt"));
    EXPECT_FALSE(fs::exists(dir.path() + "/models/" + kMoonshine.id + "/vocabulary-hotwords.txt"));
}

class AsrKindsDeathTest : public AsrKinds {
protected:
    std::string load() {
        auto r = probe(*asr).ensureRecognizerLoaded();
        auto l = probe(*asr).loaded();
        if (r) return "loaded";
        return r.error().message + ((l.offline || l.online || l.vad) ? " (something left loaded)" : "");
    }
};

TEST_F(AsrKindsDeathTest, DamagedFilesOfEachKindAreRefused) {
    struct Case {
        const Kind& kind;
        std::string from;  // a broken model folder, or a file to put in place of one
        const char* file;  // "" when from is a folder
    } cases[] = {
        {kParakeet, broken("nemo-missing-metadata"), ""},
        {kParakeet, broken("nemo-blank-not-last"), ""},
        {kParakeet, broken("garbage.onnx"), "joiner.int8.onnx"},
        {kParakeet, asrtest::modelsDir() + "/" + kWhisper.dir + "/tiny.en-encoder.onnx", "encoder.int8.onnx"},
        {kMoonshine, broken("moonshine-stateless-cache"), ""},
        {kMoonshine, broken("empty.onnx"), "preprocess.onnx"},
        {kSenseVoice, broken("sense-voice-missing-metadata"), ""},
        {kSenseVoice, broken("garbage.onnx"), "tokens.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.path() + "/models/" + c.kind.id);
        if (*c.file) {
            install(c.kind);
            fs::copy_file(c.from, modelDir(c.kind) + "/" + c.file, fs::copy_options::overwrite_existing);
        } else {
            install(c.kind, c.from);
        }
        select(c.kind.id);
        expectSurvives([&] { return load(); },
                       std::string("failed to create offline recognizer for model ") + c.kind.id);
    }
}

// Why the checks exist: handed the same files unchecked, the library ends the process.
TEST_F(AsrKindsDeathTest, TheLibraryEndsTheProcessOnUncheckedFiles) {
    struct Case {
        ModelKind kind;
        const char* folder;
        bool sureUnderAsan = true;  // the library's own end, not a fault the heap's layout decides
    } cases[] = {
        {ModelKind::OfflineTransducer, "nemo-missing-metadata"},
        {ModelKind::OfflineTransducer, "nemo-blank-not-last"},
        {ModelKind::Moonshine, "moonshine-stateless-cache", false},
        {ModelKind::SenseVoice, "sense-voice-missing-metadata"},
    };
    for (const auto& c : cases) {
        if (kUnderAddressSanitizer && !c.sureUnderAsan) continue;
        auto cfg = buildOfflineConfig(c.kind, modelFilesFor(c.kind, broken(c.folder), c.folder), "", 1);
        EXPECT_EXIT(
            {
                const auto* r = SherpaOnnxCreateOfflineRecognizer(&cfg->c);
                // Moonshine's fault shows at the first decode.
                const auto* s = r ? SherpaOnnxCreateOfflineStream(r) : nullptr;
                if (s) {
                    SherpaOnnxAcceptWaveformOffline(s, 16000, hello.data(), static_cast<int32_t>(hello.size()));
                    SherpaOnnxDecodeOfflineStream(r, s);
                }
                std::_Exit(0);
            },
            [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "")
            << c.folder;
    }
}

}  // namespace
