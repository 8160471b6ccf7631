// The stop of a one-hour recording without speaker detection, built synthetically: a
// capture stand-in has streamed an hour of audio into the session's audio.wav (the last
// 5 s not yet synced, as the real writer leaves them) and the transcript has a segment
// every 4 s; the clock runs from the stop call to its return. Prints the figures.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "services/audio/wav_stream.h"
#include "services/recording/recording.h"
#include "services/sessions/session.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Capture that has already delivered `seconds` of audio to the file when started.
class HourOfAudio : public AudioInput {
public:
    explicit HourOfAudio(double seconds) : seconds_(seconds) {}
    Result<void> StartRecordingToFile(const std::string& path) override {
        auto w = WavStreamWriter::create(path);
        if (!w) return std::unexpected(w.error());
        file_ = std::move(*w);
        std::vector<float> chunk(16000 * 5);
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.1f * static_cast<float>((i % 64) - 32) / 32.0f;
        auto chunks = static_cast<size_t>(seconds_ / 5);
        for (size_t c = 0; c < chunks; ++c) {
            if (auto r = file_->append(chunk.data(), chunk.size()); !r) return r;
            // The real writer syncs every 5 s; the last block stays for the stop.
            if (c + 1 < chunks) {
                if (auto r = file_->sync(); !r) return r;
            }
        }
        return {};
    }
    Result<void> StopRecording() override { return file_->finish(); }
    Result<std::vector<float>> ConsumeSamples() override { return std::vector<float>{}; }
    Result<std::vector<float>> GetAllSamples() override { return file_->readBack(); }

private:
    double seconds_;
    std::unique_ptr<WavStreamWriter> file_;
};

}  // namespace

int main() {
    constexpr double kSeconds = 3600;
    TempDir dir;
    PreferencesService prefs(dir.path());
    Preferences p = prefs.get();
    p.SaveAudioEnabled = true;
    p.DiarizationEnabled = false;
    if (!prefs.SavePreferences(p)) return 1;
    SessionService sessions(prefs);
    if (!sessions.ServiceStartup({})) return 1;
    HourOfAudio audio(kSeconds);

    std::vector<TranscriptSegment> transcript;
    for (double t = 0; t + 3 < kSeconds; t += 4) {
        transcript.push_back({"a sentence of ordinary length that someone said in the meeting", t, t + 3, ""});
    }
    logging::setStderrSink(std::fopen("/dev/null", "w"));
    RecordingCoordinator rec(prefs, audio, sessions, std::chrono::hours(1));
    auto t0 = std::chrono::steady_clock::now();
    auto started = rec.start("en", [&] { return transcript; });
    auto t1 = std::chrono::steady_clock::now();
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().message.c_str());
        return 1;
    }
    RecordingCoordinator::StopSteps steps;
    steps.finalTranscript = [&] { return transcript; };
    auto t2 = std::chrono::steady_clock::now();
    auto stopped = rec.stop(steps);
    auto t3 = std::chrono::steady_clock::now();
    logging::setStderrSink(nullptr);
    if (!stopped || !stopped->has_value()) {
        std::fprintf(stderr, "stop failed\n");
        return 1;
    }
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("one-hour recording: %zu segments, audio.wav %.1f MiB (written in %.0f ms)\n", transcript.size(),
                static_cast<double>(std::filesystem::file_size((*stopped)->session.AudioPath)) / (1 << 20), ms(t1 - t0));
    std::printf("stop (no diarization): %.1f ms\n", ms(t3 - t2));
    return 0;
}
