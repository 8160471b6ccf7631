// Live transcription figures (scripts/bench-asr.sh, under the test servers):
//  1. the transcription task's own CPU per 100 ms cycle, model inference excluded: the
//     loop runs over the streaming path with a stream that does nothing;
//  2. the offline path's task CPU against the same detector and decoder calls made
//     directly, both on 60 s of speech at real-time pace;
//  3. latency from the end of an utterance to its "asr:segment" event, with capture fed
//     by the bench at real-time pace and with speech played into the test sound server;
//  4. through the sound server, from the start of an utterance's playback to its first
//     words ("asr:partial"), offline and streaming, and from its end to its segment.
// BENCH_ASR_SAVE=file writes the figures of section 4; BENCH_ASR_BEFORE=file prints
// them beside those of an earlier run (the code before a change); BENCH_ASR_LIVE_TEXT=1
// runs section 4 alone.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/speech/sample_windows.h"
#include "services/speech/asr_config.h"
#include "services/speech/native_decode.h"
#include "tests/unit/asr_probe.h"
#include "services/audio/audio.h"
#include "services/audio/audio_wav.h"
#include "services/models/model_manager.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"

using namespace vesko;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTiny = "whisper-tiny.en";
constexpr const char* kTinyDir = "sherpa-onnx-whisper-tiny.en";
constexpr const char* kStreaming = "zipformer-streaming-en";
constexpr const char* kStreamingDir = "sherpa-onnx-streaming-zipformer-en-2023-06-26";

// Ends the process when the file cannot be loaded, so callers get samples without checking.
std::vector<float> wave(const std::string& path) {
    auto s = LoadSamplesFromWAV(path);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().message.c_str());
        std::exit(1);
    }
    return *s;
}

// CPU time of the transcription task, in ns, from the scheduler's own account.
long long taskCpuNs() {
    // Finds the thread by its name, so it has to be called while transcription runs; without such
    // a thread the result is -1. The name has 14 characters and fits the 15 that Linux keeps for a
    // thread.
    for (auto& t : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(t.path() / "comm") >> comm;
        if (comm != "asr-transcribe") continue;
        long long ns = 0;
        // The first number in schedstat is the time spent on the CPU; the rest of the line is not
        // read.
        std::ifstream(t.path() / "schedstat") >> ns;
        return ns;
    }
    return -1;
}

// Counts the calling thread alone, so time asleep or used by other threads does not show up in a
// difference of two readings.
double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    // No segment may have arrived at all; the report then shows 0 instead of reading past an empty
    // vector.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Stores the model to use and turns saving audio, diarization and system audio off, so that they
// add nothing to the figures. Each part of main calls it before creating its own
// PreferencesService.
void select(const std::string& config, const std::string& id) {
    PreferencesService p(config);
    auto v = p.get();
    v.ASRModelID = id;
    v.SaveAudioEnabled = false;
    v.DiarizationEnabled = false;
    v.SystemAudioEnabled = false;
    (void)p.SavePreferences(v);
}

// Pushes `stream` into capture 1600 samples every 100 ms; returns when each chunk went in.
std::vector<Clock::time_point> feedRealTime(asrtest::FakeAudio& audio, const std::vector<float>& stream) {
    std::vector<Clock::time_point> at;
    // Deadlines are counted from the start, not from the end of the last push, so small delays do
    // not add up: chunk 10 is due 1 s after chunk 0 even if an earlier one was late.
    auto next = Clock::now();
    for (size_t i = 0; i < stream.size(); i += 1600) {
        std::this_thread::sleep_until(next);
        size_t n = std::min<size_t>(1600, stream.size() - i);
        audio.push(std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(i),
                                      stream.begin() + static_cast<std::ptrdiff_t>(i + n)));
        // Taken after the push: entry k is the moment when samples k * 1600 up to the next chunk
        // were in capture. Part 3a looks up the time of a sample's arrival by this index.
        at.push_back(Clock::now());
        next += std::chrono::milliseconds(100);
    }
    return at;
}

// Discards its samples and never reports being ready, an endpoint or text, so the measured CPU is
// the task's handling of the audio and not a model's work.
class NoopDecoder : public OnlineDecoder {
public:
    void acceptWaveform(const float*, size_t) override {}
    bool isReady() override { return false; }
    void decode() override {}
    bool isEndpoint() override { return false; }
    std::string text() override { return ""; }
    void reset() override {}
};

// The detector and decoder calls the offline path makes, made directly; CPU of this thread.
double directOfflineCpu(const std::string& config, const std::vector<float>& stream) {
    std::string d = config + "/models/" + kTiny + "/" + kTinyDir;
    auto recCfg = buildOfflineConfig(ModelKind::Whisper,
                                     {d + "/tiny.en-encoder.onnx", d + "/tiny.en-decoder.onnx", "", d + "/tiny.en-tokens.txt"},
                                     "");
    auto vadCfg = buildVadConfig(config + "/models/silero_vad.onnx", 0.15);
    const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&recCfg->c);
    const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&vadCfg->c, 30.0f);
    // At the loop's pace: 1600 samples every 100 ms, so that both run on equally cold caches.
    double cpu = 0;
    auto next = Clock::now();
    // Kept across batches because 1600 is no multiple of 512: three windows use 1536 samples and
    // leave 64 for the next batch.
    std::vector<float> carry;
    for (size_t i = 0; i < stream.size(); i += 1600) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(100);
        // Read after the sleep; copying the batch falls inside the measured span along with
        // detection and decoding.
        double t0 = threadCpuSeconds();
        std::vector<float> batch(stream.begin() + static_cast<std::ptrdiff_t>(i),
                                 stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), i + 1600)));
        forEachWholeWindow(carry, batch, 512,
                           [&](const float* w) { SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, w, 512); });
        while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
            const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
            SherpaOnnxVoiceActivityDetectorPop(vad);
            const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec);
            SherpaOnnxAcceptWaveformOffline(s, 16000, seg->samples, seg->n);
            SherpaOnnxDecodeOfflineStream(rec, s);
            // The result is fetched although its text is not used, so that the cost of building it
            // is counted.
            SherpaOnnxDestroyOfflineRecognizerResult(SherpaOnnxGetOfflineStreamResult(s));
            SherpaOnnxDestroyOfflineStream(s);
            SherpaOnnxDestroySpeechSegment(seg);
        }
        cpu += threadCpuSeconds() - t0;
    }
    SherpaOnnxDestroyVoiceActivityDetector(vad);
    SherpaOnnxDestroyOfflineRecognizer(rec);
    return cpu;
}


// A streaming stream with no look-ahead of its own: it says a word as soon as it has been
// given sound, and ends the utterance after 0.5 s without any; what is left is the
// latency that capture and the loop add.
class EchoDecoder : public OnlineDecoder {
public:
    void acceptWaveform(const float* samples, size_t n) override {
        for (size_t i = 0; i + 160 <= n; i += 160) {
            double sum = 0;
            for (size_t j = i; j < i + 160; ++j) sum += static_cast<double>(samples[j]) * samples[j];
            if (std::sqrt(sum / 160) > 0.01) {
                heard_ = true;
                quiet_ = 0;
            } else if (heard_) {
                quiet_ += 160;
            }
        }
    }
    bool isReady() override { return false; }
    void decode() override {}
    bool isEndpoint() override { return heard_ && quiet_ >= 8000; }
    std::string text() override { return heard_ ? "hello" : ""; }
    void reset() override { heard_ = false, quiet_ = 0; }

private:
    bool heard_ = false;
    size_t quiet_ = 0;
};

// One long utterance: the voiced parts of the fixtures joined by pauses shorter than the
// detector's 0.5 s, cut at `seconds`; written as a WAV file starting with its voice.
std::string longUtterance(const std::vector<float>& a, const std::vector<float>& b, double seconds,
                          const std::string& path) {
    auto voiced = [](const std::vector<float>& s) {
        auto [from, to] = audiotest::loudSpan(s);
        return std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(from * 16000),
                                  s.begin() + static_cast<std::ptrdiff_t>(to * 16000));
    };
    std::vector<float> out, va = voiced(a), vb = voiced(b);
    size_t want = static_cast<size_t>(seconds * 16000);
    for (int i = 0; out.size() < want; ++i) {
        const auto& part = i % 2 == 0 ? va : vb;
        out.insert(out.end(), part.begin(), part.end());
        out.resize(out.size() + 3200, 0.0f);  // 0.2 s
    }
    out.resize(want);
    out.resize(want + 1600, 0.0f);
    if (auto r = SaveSamplesToWAV(out, path); !r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        std::exit(1);
    }
    return path;
}

struct LiveTextFigures {
    // segment: from the end of the voice; afterPlayback: from the player's exit, the end
    // of the file's trailing silence as a listener at the page would time it.
    std::vector<double> firstWords, segment, afterPlayback;
};

// Plays `file` `times` times into the virtual microphone, with the model `id` selected,
// and times each utterance's first words and its segment.
LiveTextFigures liveTextThroughSoundServer(const std::string& config, const std::string& id, const std::string& file,
                                           int times, bool echoStream) {
    select(config, id);
    PreferencesService prefs(config);
    SessionService sessions(prefs);
    AudioService audio(prefs);
    ModelManager models(prefs, nullptr);
    (void)models.ServiceStartup({});
    asrtest::RecordedEvents events;
    asrtest::LiveStack stack(prefs, audio, sessions, models, nullptr, &events);
    ASRService& asr = stack.asr;
    if (echoStream) {
        probe(asr).setOnlineDecoderFactory([](const OnlineRecognizerHandle&) { return std::make_unique<EchoDecoder>(); });
    }
    LiveTextFigures f;
    if (auto r = asr.StartTranscription("en"); !r) {
        std::fprintf(stderr, "start: %s\n", r.error().message.c_str());
        std::exit(1);
    }
    auto speech = wave(file);
    double trailing = speech.size() / 16000.0 - audiotest::loudSpan(speech).second;
    std::printf("%s: the file's silence after its voice: %.0f ms\n", id.c_str(), trailing * 1e3);
    for (int i = 0; i < times; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        size_t partialsBefore = events.named("asr:partial").size();
        auto played = Clock::now();
        audiotest::Child player({"paplay", "--device=test_mic_feed", file});
        player.wait();
        auto playedEnd = Clock::now();
        auto voiceEnd = playedEnd - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(trailing));
        if (!events.waitFor("asr:segment", static_cast<size_t>(i + 1), 5)) break;
        auto segmentAt = events.named("asr:segment").back().at;
        f.segment.push_back(std::chrono::duration<double>(segmentAt - voiceEnd).count());
        f.afterPlayback.push_back(std::chrono::duration<double>(segmentAt - playedEnd).count());
        auto partials = events.named("asr:partial");
        for (size_t k = partialsBefore; k < partials.size(); ++k) {
            if (partials[k].data.at("text").get<std::string>().empty()) continue;
            f.firstWords.push_back(std::chrono::duration<double>(partials[k].at - played).count());
            break;
        }
    }
    (void)asr.StopTranscription();
    (void)asr.ServiceShutdown();
    (void)models.ServiceShutdown();
    (void)audio.ServiceShutdown();
    return f;
}

// Prints name, before (when BENCH_ASR_BEFORE has it), now and the goal; keeps the figures
// for BENCH_ASR_SAVE.
void reportLiveText(const std::vector<std::tuple<std::string, double, double>>& rows) {
    std::map<std::string, double> before;
    if (const char* path = std::getenv("BENCH_ASR_BEFORE")) {
        std::ifstream in(path);
        std::string name;
        double v;
        while (in >> name >> v) before[name] = v;
    }
    std::printf("%-34s %10s %10s %10s\n", "live text (median ms)", "before", "after", "goal");
    for (const auto& [name, value, goal] : rows) {
        auto b = before.find(name);
        std::string was = b == before.end() ? "-" : std::to_string(static_cast<long>(std::lround(b->second)));
        std::printf("%-34s %10s %10.0f %10.0f\n", name.c_str(), was.c_str(), value, goal);
    }
    if (const char* path = std::getenv("BENCH_ASR_SAVE")) {
        std::ofstream out(path);
        for (const auto& [name, value, goal] : rows) out << name << " " << value << "\n";
    }
}

void liveTextSection(const std::string& config, const std::string& speechDir) {
    auto sentence = wave(speechDir + "/sentence.wav");
    auto hello = wave(speechDir + "/hello.wav");
    std::string file = longUtterance(sentence, hello, 6.5, config + "/utterance-6.5s.wav");
    constexpr int kTimes = 5;
    {
        // The floor under the segment's latency beside the detector's silence: one decode
        // of the whole utterance.
        std::string d = config + "/models/" + kTiny + "/" + kTinyDir;
        auto cfg = buildOfflineConfig(ModelKind::Whisper,
                                      {d + "/tiny.en-encoder.onnx", d + "/tiny.en-decoder.onnx", "", d + "/tiny.en-tokens.txt"}, "");
        const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&cfg->c);
        auto u = wave(file);
        std::vector<double> took;
        for (int i = 0; i < 3; ++i) {
            auto t0 = Clock::now();
            (void)decodeOffline(rec, u.data(), u.size());
            took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        SherpaOnnxDestroyOfflineRecognizer(rec);
        std::printf("one decode of the %.1f s utterance: %.0f ms\n", u.size() / 16000.0, median(took) * 1e3);
    }
    auto offline = liveTextThroughSoundServer(config, kTiny, file, kTimes, false);
    auto streaming = liveTextThroughSoundServer(config, kStreaming, speechDir + "/hello.wav", kTimes, true);
    std::printf("live text through the sound server, %d utterances each: offline %zu first words, %zu segments; "
                "streaming %zu first words\n",
                kTimes, offline.firstWords.size(), offline.segment.size(), streaming.firstWords.size());
    auto list = [](const std::vector<double>& v) {
        std::string out;
        for (double x : v) out += std::to_string(static_cast<long>(std::lround(x * 1e3))) + " ";
        return out;
    };
    std::printf("each (ms): offline first words %s| segment %s| streaming first words %s\n", list(offline.firstWords).c_str(),
                list(offline.segment).c_str(), list(streaming.firstWords).c_str());
    reportLiveText({
        {"offline_first_words_6.5s", median(offline.firstWords) * 1e3, 1000},
        {"offline_segment_after_end_6.5s", median(offline.segment) * 1e3, 600},
        {"offline_segment_after_playback_6.5s", median(offline.afterPlayback) * 1e3, 600},
        {"streaming_first_words_loop", median(streaming.firstWords) * 1e3, 300},
    });
}

}  // namespace

int main() {
    std::string speechDir = asrtest::speechDir();
    if (speechDir.empty() || !std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "needs the test servers: run scripts/bench-asr.sh\n");
        return 1;
    }
    std::string config = fs::temp_directory_path() / ("vesko-asr-live-bench-" + std::to_string(getpid()));
    fs::create_directories(config + "/models");
    fs::copy_file(speechDir + "/silero_vad_v5.onnx", config + "/models/silero_vad.onnx");
    asrtest::installModel(config, kTiny, kTinyDir, asrtest::modelsDir() + "/" + kTinyDir);
    asrtest::installModel(config, kStreaming, kStreamingDir, asrtest::modelsDir() + "/" + kStreamingDir);

    if (const char* only = std::getenv("BENCH_ASR_LIVE_TEXT"); only && std::string(only) == "1") {
        liveTextSection(config, speechDir);
        fs::remove_all(config);
        return 0;
    }

    auto hello = wave(speechDir + "/hello.wav");
    auto sentence = wave(speechDir + "/sentence.wav");

    // 1. The loop's own cost: streaming path, a stream that does nothing.
    {
        select(config, kStreaming);
        PreferencesService prefs(config);
        SessionService sessions(prefs);
        asrtest::FakeAudio audio;
        asrtest::FakeModelSource models(config);
        asrtest::LiveStack stack(prefs, audio, sessions, &models, nullptr, nullptr);
        ASRService& asr = stack.asr;
        probe(asr).setOnlineDecoderFactory([](const OnlineRecognizerHandle&) { return std::make_unique<NoopDecoder>(); });
        if (auto r = asr.StartTranscription("en"); !r) {
            std::fprintf(stderr, "start: %s\n", r.error().message.c_str());
            return 1;
        }
        std::vector<float> silence(30 * 16000, 0.0f);
        long long before = taskCpuNs();
        feedRealTime(audio, silence);
        long long after = taskCpuNs();
        (void)asr.StopTranscription();
        double cycles = 300;
        std::printf("loop without inference: %.1f us CPU per 100 ms cycle (1600 samples), %.1f us per second of audio\n",
                    (after - before) / 1e3 / cycles, (after - before) / 1e3 / 30);
    }

    // 2 and 3a. Offline path at real-time pace: task CPU against direct calls; latency.
    {
        select(config, kTiny);
        std::vector<float> stream;
        std::vector<size_t> speechEnds;  // sample index where each utterance's voice ends
        while (stream.size() < 60 * 16000) {
            bool longOne = (speechEnds.size() % 2) == 0;
            const auto& u = longOne ? sentence : hello;
            auto [from, to] = audiotest::loudSpan(u);
            (void)from;
            size_t at = stream.size();
            stream.insert(stream.end(), u.begin(), u.end());
            speechEnds.push_back(at + static_cast<size_t>(to * 16000));
            stream.resize(stream.size() + 24000, 0.0f);  // 1.5 s pause
        }
        PreferencesService prefs(config);
        SessionService sessions(prefs);
        asrtest::FakeAudio audio;
        asrtest::FakeModelSource models(config);
        asrtest::RecordedEvents events;
        asrtest::LiveStack stack(prefs, audio, sessions, &models, nullptr, &events);
        ASRService& asr = stack.asr;
        if (auto r = asr.StartTranscription("en"); !r) {
            std::fprintf(stderr, "start: %s\n", r.error().message.c_str());
            return 1;
        }
        long long before = taskCpuNs();
        auto pushed = feedRealTime(audio, stream);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long long after = taskCpuNs();
        auto stopped = asr.StopTranscription();
        double direct = directOfflineCpu(config, stream);
        double task = (after - before) / 1e9;
        std::printf("offline path, %.0f s of speech at real-time pace: task CPU %.3f s, direct calls %.3f s, "
                    "ratio %.3f; difference %.1f us per 100 ms cycle\n",
                    stream.size() / 16000.0, task, direct, task / direct, (task - direct) * 1e6 / (stream.size() / 1600.0));

        auto segs = events.named("asr:segment");
        std::vector<double> latency;
        for (const auto& e : segs) {
            double end = e.data["endTime"].get<double>();
            // The utterance this segment closes: the last speech end before its end time.
            size_t best = 0;
            for (size_t i = 0; i < speechEnds.size(); ++i) {
                if (speechEnds[i] / 16000.0 <= end + 0.3) best = i;
            }
            size_t chunk = speechEnds[best] / 1600;
            if (chunk >= pushed.size()) continue;
            latency.push_back(std::chrono::duration<double>(e.at - pushed[chunk]).count());
        }
        std::printf("offline path: %zu utterances, %zu segments; speech end -> asr:segment median %.0f ms, max %.0f ms\n",
                    speechEnds.size(), segs.size(), median(latency) * 1e3,
                    latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end()) * 1e3);
        (void)stopped;
    }

    // 3b. Through the sound server: paplay into the virtual microphone.
    {
        auto f = liveTextThroughSoundServer(config, kTiny, speechDir + "/hello.wav", 5, false);
        std::printf("sound server: %zu utterances; speech end -> asr:segment median %.0f ms, max %.0f ms\n",
                    f.segment.size(), median(f.segment) * 1e3,
                    f.segment.empty() ? 0.0 : *std::max_element(f.segment.begin(), f.segment.end()) * 1e3);
    }
    // 4. Live text.
    liveTextSection(config, speechDir);
    fs::remove_all(config);
    return 0;
}
