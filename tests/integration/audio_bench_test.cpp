// Figures of the capture with both sources, against the test sound server. Disabled in
// normal runs (they take minutes); scripts/bench-audio.sh runs them and prints:
//   - CPU time and resident memory of 60 s of capture,
//   - the timing error between microphone and system audio in the mixed stream,
//   - the drift of the sample count against wall time over 5 minutes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "services/audio/audio.h"
#include "tests/integration/audio_test_util.h"

using namespace vesko;
using namespace audiotest;

namespace {

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A line of /proc/self/status in kB, e.g. "VmRSS".
long statusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(std::string(key) + ":", 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    }
    return -1;
}

class AudioBench : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            VESKO_MISSING_ENVIRONMENT("needs the test sound server: run scripts/bench-audio.sh");
        }
        prefs = std::make_unique<PreferencesService>(dir.path());
        Preferences p = prefs->get();
        p.SystemAudioEnabled = true;
        ASSERT_TRUE(prefs->SavePreferences(p));
        audio = std::make_unique<AudioService>(*prefs);
    }
    // Takes ConsumeSamples every 100 ms, as the transcription loop does, and keeps a count.
    std::jthread drain() {
        return std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                consumed += audio->ConsumeSamples()->size();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    TempDir dir;
    Sounds sounds;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<AudioService> audio;
    std::atomic<size_t> consumed{0};
};

}  // namespace

TEST_F(AudioBench, DISABLED_CpuAndMemoryOf60sWithBothSources) {
    std::string micTone = sounds.tone(440, 62, 0.3);
    std::string speakerTone = sounds.tone(1000, 62, 0.3);
    long rssBefore = statusKb("VmRSS");
    double cpu0 = cpuSeconds();
    ASSERT_TRUE(audio->StartRecording());
    auto loop = drain();
    Child mic({"paplay", "--device=test_mic_feed", micTone});
    Child speaker({"paplay", speakerTone});
    std::this_thread::sleep_for(std::chrono::seconds(60));
    double elapsed = audio->GetRecordingState()->Duration;
    long rssDuring = statusKb("VmRSS");
    ASSERT_TRUE(audio->StopRecording());
    double cpu = cpuSeconds() - cpu0;
    loop.request_stop();
    loop.join();
    size_t n = audio->GetAllSamples()->size();
    std::printf("FIGURE capture 60 s, both sources: CPU %.2f s (%.2f %% of one core), RSS %ld kB before, %ld kB "
                "during (+%ld kB), peak %ld kB; %zu samples = %.3f s for %.3f s elapsed\n",
                cpu, 100 * cpu / elapsed, rssBefore, rssDuring, rssDuring - rssBefore, statusKb("VmHWM"), n,
                static_cast<double>(n) / 16000, elapsed);
}

TEST_F(AudioBench, DISABLED_TimingErrorBetweenSources) {
    // One player feeds both sinks at once through a combined sink, so the same noise
    // bursts reach the microphone and system audio together; in the mixed stream each
    // burst then shows up twice, and the autocorrelation's second peak is the offset.
    FILE* p = popen("pactl load-module module-combine-sink sink_name=test_both slaves=test_speaker,test_mic_feed", "r");
    ASSERT_TRUE(p);
    int module = -1;
    ASSERT_EQ(std::fscanf(p, "%d", &module), 1);
    pclose(p);
    struct Unload {
        int m;
        ~Unload() { run({"pactl", "unload-module", std::to_string(m)}); }
    } unload{module};
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::string bursts = dir.path() + "/bursts.wav";
    ASSERT_EQ(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", bursts, "synth", "0.03", "whitenoise", "vol",
                   "0.4", "pad", "0", "0.97", "repeat", "19"}),
              0);
    // The virtual microphone is a remapped source and has a pipeline of its own; the
    // feed's monitor has the same pipeline as system audio, which isolates the mixer.
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"virtual microphone + speaker monitor", ""},
        {"microphone feed's monitor + speaker monitor", hexOf("test_mic_feed.monitor")},
    };
    for (const auto& c : cases) {
        Preferences pr = prefs->get();
        pr.InputDeviceID = c.input;
        ASSERT_TRUE(prefs->SavePreferences(pr));
        ASSERT_TRUE(audio->StartRecording());
        ASSERT_TRUE(waitUntil([&] { return audio->GetAllSamples()->size() >= 16000; }, 3));
        ASSERT_EQ(run({"paplay", "--device=test_both", bursts}), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_TRUE(audio->StopRecording());
        std::vector<float> all = *audio->GetAllSamples();

        // Find each burst, then the lag of the strongest repeat within 300 ms.
        std::vector<double> lags;
        const size_t maxLag = 4800;
        size_t i = 0;
        while (i + 160 < all.size()) {
            if (rms(all, i, 160) < 0.05) {
                i += 160;
                continue;
            }
            size_t from = i > 1600 ? i - 1600 : 0;
            size_t len = 1600 + maxLag + 1600;
            if (from + len + maxLag > all.size()) break;
            double r0 = 0;
            for (size_t k = from; k < from + len; ++k) r0 += static_cast<double>(all[k]) * all[k];
            double best = 0;
            size_t bestLag = 0;
            for (size_t lag = 8; lag <= maxLag; ++lag) {
                double r = 0;
                for (size_t k = from; k < from + len; ++k) r += static_cast<double>(all[k]) * all[k + lag];
                if (r > best) best = r, bestLag = lag;
            }
            lags.push_back(best / r0 > 0.2 ? static_cast<double>(bestLag) / 16 : 0.0);  // ms; 0 = under 0.5 ms
            i += 16000 - 1600;  // the next burst comes 1 s later
        }
        ASSERT_FALSE(lags.empty());
        double sum = 0, worst = 0;
        for (double l : lags) sum += l, worst = std::max(worst, l);
        std::string list;
        for (double l : lags) list += strf(" %.1f", l);
        std::printf("FIGURE timing error between the sources (%s) over %zu bursts: mean %.1f ms, worst %.1f ms "
                    "(ms:%s); mixer dropped %llu, unpaired %llu\n",
                    c.name, lags.size(), sum / static_cast<double>(lags.size()), worst, list.c_str(),
                    static_cast<unsigned long long>(audio->droppedSamples()),
                    static_cast<unsigned long long>(audio->unpairedSamples()));
    }
}

TEST_F(AudioBench, DISABLED_SampleCountDriftOver5Minutes) {
    ASSERT_TRUE(audio->StartRecording());
    auto loop = drain();
    ASSERT_TRUE(waitUntil([&] { return consumed.load() > 0; }, 3));
    for (int minute = 0; minute < 10; ++minute) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        double d = audio->GetRecordingState()->Duration;
        size_t n = audio->GetAllSamples()->size();
        std::printf("FIGURE drift at %6.1f s: count %.3f s, count - elapsed = %+.1f ms; received: microphone "
                    "%.3f s, system audio %.3f s; dropped %llu\n",
                    d, static_cast<double>(n) / 16000, (static_cast<double>(n) / 16000 - d) * 1000,
                    static_cast<double>(audio->receivedSamples(AudioMixer::Mic)) / 16000,
                    static_cast<double>(audio->receivedSamples(AudioMixer::System)) / 16000,
                    static_cast<unsigned long long>(audio->droppedSamples()));
        std::fflush(stdout);
    }
    double d = audio->GetRecordingState()->Duration;
    ASSERT_TRUE(audio->StopRecording());
    loop.request_stop();
    loop.join();
    size_t n = audio->GetAllSamples()->size();
    std::printf("FIGURE drift over %.1f s with both sources: %zu samples = %.3f s, %+.1f ms (%+.3f %%); "
                "mixer dropped %llu, unpaired %llu\n",
                d, n, static_cast<double>(n) / 16000, (static_cast<double>(n) / 16000 - d) * 1000,
                100 * (static_cast<double>(n) / 16000 - d) / d,
                static_cast<unsigned long long>(audio->droppedSamples()),
                static_cast<unsigned long long>(audio->unpairedSamples()));
}
