// Batch transcription cost of each model kind: the load and ASRService::TranscribeAudio
// against the same work done by calling the sherpa-onnx C API directly (same model,
// detector settings and audio); the ratio is the service's own overhead. Then the
// effect of the recognizer's thread count on Whisper and transducer batch time.
// Run by scripts/bench-asr.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/speech/asr_config.h"
#include "tests/fixtures/asr_fixtures.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Copies the samples out so that the library's wave can be freed here. An unreadable file ends the
// process, since no figure could be had without it.
std::vector<float> readWave(const std::string& path) {
    const SherpaOnnxWave* w = SherpaOnnxReadWave(path.c_str());
    if (!w) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<float> out(w->samples, w->samples + w->num_samples);
    SherpaOnnxFreeWave(w);
    return out;
}

// Utterances with pauses between them, up to `seconds`.
std::vector<float> speech(const std::string& dir, double seconds) {
    auto sentence = readWave(dir + "/sentence.wav");
    auto hello = readWave(dir + "/hello.wav");
    std::vector<float> out;
    size_t want = static_cast<size_t>(seconds * 16000);
    // Even turns add the sentence, odd ones the greeting, each followed by its pause, until the
    // wanted length is reached or passed.
    for (int i = 0; out.size() < want; ++i) {
        const auto& u = i % 2 ? hello : sentence;
        out.insert(out.end(), u.begin(), u.end());
        out.resize(out.size() + 12000, 0.0f);  // 0.75 s pause
    }
    // Cuts the overshoot, possibly inside an utterance, so the length is exact: 60 s gives 960000
    // samples.
    out.resize(want);
    return out;
}

// Feeds the audio through a detector and decodes what it cuts out, returning how many segments
// gave text. The detector is made anew in each call, so no state passes between rounds, and its
// creation is part of the measured time; the recognizer is the caller's and is reused.
size_t direct(const SherpaOnnxOfflineRecognizer* rec, const SherpaOnnxVadModelConfig& vadCfg,
              const std::vector<float>& samples) {
    const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&vadCfg, 60.0f);
    size_t segments = 0;
    auto drain = [&] {
        while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
            const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
            // Front hands out a segment that the caller owns, so it stays valid after the pop and
            // has to be destroyed below.
            SherpaOnnxVoiceActivityDetectorPop(vad);
            const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec);
            SherpaOnnxAcceptWaveformOffline(s, 16000, seg->samples, seg->n);
            SherpaOnnxDecodeOfflineStream(rec, s);
            const SherpaOnnxOfflineRecognizerResult* r = SherpaOnnxGetOfflineStreamResult(s);
            // Segments decoded to empty text cost time but are not counted.
            if (r->text && r->text[0]) ++segments;
            SherpaOnnxDestroyOfflineRecognizerResult(r);
            SherpaOnnxDestroyOfflineStream(s);
            SherpaOnnxDestroySpeechSegment(seg);
        }
    };
    float window[512];
    for (size_t i = 0; i < samples.size(); i += 512) {
        // A short last window is padded with zeros, as the detector is given 512 samples at a
        // time. 60 s needs no padding: 960000 / 512 is exactly 1875 windows.
        size_t n = std::min<size_t>(512, samples.size() - i);
        std::memset(window, 0, sizeof window);
        std::memcpy(window, samples.data() + i, n * sizeof(float));
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, window, 512);
        drain();
    }
    // Closes a segment still open when the audio ends; the drain after it decodes that one.
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    drain();
    SherpaOnnxDestroyVoiceActivityDetector(vad);
    return segments;
}

// Sorts its own copy, so the caller's order is kept. `v` must not be empty; with the 7 rounds
// below, the result is the fourth smallest value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct BenchKind {
    const char* id;
    const char* dir;
    ModelKind kind;
};
const BenchKind kKinds[] = {
    {"whisper-tiny.en", "sherpa-onnx-whisper-tiny.en", ModelKind::Whisper},
    {"parakeet-tdt-0.6b-v2-int8", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", ModelKind::OfflineTransducer},
    {"moonshine-tiny-en-int8", "sherpa-onnx-moonshine-tiny-en-int8", ModelKind::Moonshine},
    {"sense-voice-small-int8", "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", ModelKind::SenseVoice},
};

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

ModelFiles filesOf(const std::string& config, const BenchKind& k) {
    return modelFilesFor(k.kind, config + "/models/" + k.id + "/" + k.dir, k.dir);
}

void select(const std::string& config, const std::string& id) {
    PreferencesService p(config);
    auto v = p.get();
    v.ASRModelID = id;
    (void)p.SavePreferences(v);
}

// Load and 60 s of speech, service against direct calls, medians of interleaved rounds.
bool benchKind(const std::string& config, const BenchKind& k, const std::vector<float>& samples) {
    select(config, k.id);
    PreferencesService prefs(config);
    asrtest::FakeModelSource models(config);
    int threads = recognizerThreads(std::thread::hardware_concurrency());
    auto recCfg = buildOfflineConfig(k.kind, filesOf(config, k), "", threads);
    auto vadCfg = buildVadConfig(config + "/models/silero_vad.onnx", 0.15);

    const int rounds = 9;
    std::vector<double> loadService, loadRaw, service, raw;
    size_t serviceSegments = 0, directSegments = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASRService asr(prefs, &models);
        auto first = asr.TranscribeAudio({}, "");  // loads the recognizer
        loadService.push_back(seconds(t0));
        if (!first) {
            std::fprintf(stderr, "%s: %s\n", k.id, first.error().message.c_str());
            return false;
        }
        // The load makes a detector too, as the service's does.
        t0 = std::chrono::steady_clock::now();
        const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&recCfg->c);
        SherpaOnnxDestroyVoiceActivityDetector(SherpaOnnxCreateVoiceActivityDetector(&vadCfg->c, 30.0f));
        loadRaw.push_back(seconds(t0));

        // Interleaved, so drift of the machine's load hits both alike.
        t0 = std::chrono::steady_clock::now();
        auto r = asr.TranscribeAudio(samples, "");
        service.push_back(seconds(t0));
        t0 = std::chrono::steady_clock::now();
        directSegments = direct(rec, vadCfg->c, samples);
        raw.push_back(seconds(t0));
        serviceSegments = r ? r->size() : 0;
        SherpaOnnxDestroyOfflineRecognizer(rec);
    }
    double s = median(service), r = median(raw);
    std::printf("%-26s load %.3f s (direct %.3f s); 60 s: TranscribeAudio %.3f s, direct %.3f s, ratio %.3f; "
                "segments %zu / %zu\n",
                k.id, median(loadService), median(loadRaw), s, r, s / r, serviceSegments, directSegments);
    return true;
}

// Direct batch time of 60 s at each thread count.
void benchThreads(const std::string& config, const BenchKind& k, const std::vector<float>& samples) {
    auto vadCfg = buildVadConfig(config + "/models/silero_vad.onnx", 0.15);
    std::printf("%-26s threads:", k.id);
    for (int threads : {1, 2, 4, 8}) {
        auto recCfg = buildOfflineConfig(k.kind, filesOf(config, k), "", threads);
        const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&recCfg->c);
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            direct(rec, vadCfg->c, samples);
            times.push_back(seconds(t0));
        }
        SherpaOnnxDestroyOfflineRecognizer(rec);
        std::printf("  %d: %.3f s", threads, median(times));
    }
    std::printf("\n");
}

}  // namespace

int main() {
    std::string speechDir = asrtest::speechDir();
    if (speechDir.empty()) {
        std::fprintf(stderr, "VESKO_ASR_FIXTURES is not set: run scripts/bench-asr.sh\n");
        return 1;
    }
    std::string config = fs::temp_directory_path() / ("vesko-asr-bench-" + std::to_string(getpid()));
    fs::create_directories(config + "/models");
    fs::copy_file(speechDir + "/silero_vad_v5.onnx", config + "/models/silero_vad.onnx");
    for (const auto& k : kKinds) asrtest::installModel(config, k.id, k.dir, asrtest::modelsDir() + "/" + k.dir);
    auto samples = speech(speechDir, 60.0);
    std::printf("audio: %.1f s; %u cores, recognizer threads %d\n", samples.size() / 16000.0,
                std::thread::hardware_concurrency(), recognizerThreads(std::thread::hardware_concurrency()));
    bool ok = true;
    for (const auto& k : kKinds) ok = benchKind(config, k, samples) && ok;
    benchThreads(config, kKinds[0], samples);
    benchThreads(config, kKinds[1], samples);
    fs::remove_all(config);
    return ok ? 0 : 1;
}
