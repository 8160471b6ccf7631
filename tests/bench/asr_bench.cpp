// Batch transcription cost: ASRService::TranscribeAudio against the same work done by
// calling the sherpa-onnx C API directly (same model, detector settings and audio).
// The ratio is the service's own overhead. Run by scripts/bench-asr.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
    asrtest::installModel(config, "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                          asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
    {
        // The model choice is saved through an object of its own, before the preferences that the
        // service works with are created.
        PreferencesService p(config);
        auto v = p.get();
        v.ASRModelID = "whisper-tiny.en";
        (void)p.SavePreferences(v);
    }
    PreferencesService prefs(config);
    asrtest::FakeModelSource models(config);
    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    ASRService asr(prefs, &models);
    auto samples = speech(speechDir, 60.0);

    // Direct: the same configurations the service builds.
    std::string d = config + "/models/whisper-tiny.en/sherpa-onnx-whisper-tiny.en";
    auto recCfg = buildOfflineConfig(ModelKind::Whisper,
                                     {d + "/tiny.en-encoder.onnx", d + "/tiny.en-decoder.onnx", "", d + "/tiny.en-tokens.txt"},
                                     "");
    auto vadCfg = buildVadConfig(config + "/models/silero_vad.onnx", 0.15);
    // Created once and outside the timed rounds, so loading the model does not count against the
    // direct side.
    const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&recCfg->c);

    auto first = asr.TranscribeAudio(samples, "");  // loads the recognizer
    if (!first) {
        std::fprintf(stderr, "TranscribeAudio: %s\n", first.error().message.c_str());
        return 1;
    }
    // An untimed run to match the service's first call; its count is printed beside the service's
    // to show whether both found the same segments.
    size_t directSegments = direct(rec, vadCfg->c, samples);

    const int rounds = 7;
    std::vector<double> service, raw;
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so drift of the machine's load hits both alike.
        auto t0 = std::chrono::steady_clock::now();
        auto r = asr.TranscribeAudio(samples, "");
        // Ends the service's span and starts the direct one, so nothing falls between the two.
        auto t1 = std::chrono::steady_clock::now();
        direct(rec, vadCfg->c, samples);
        auto t2 = std::chrono::steady_clock::now();
        service.push_back(std::chrono::duration<double>(t1 - t0).count());
        raw.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    SherpaOnnxDestroyOfflineRecognizer(rec);
    fs::remove_all(config);

    double s = median(service), r = median(raw);
    std::printf("audio: %.1f s; segments: service %zu, direct %zu\n", samples.size() / 16000.0, first->size(),
                directSegments);
    // A ratio above 1 is the service's extra time: 2.10 s against 2.00 s gives 1.05, just within
    // the goal.
    std::printf("TranscribeAudio median %.3f s, direct C API median %.3f s, ratio %.3f (goal <= 1.05)\n", s, r, s / r);
    return 0;
}
