// Diarization cost: DiarizationService::DiarizeSession on 60 s of two espeak-ng voices
// in turn with the synthetic models. Prints the real-time factor (wall and CPU time per
// second of audio), the process's memory before and at its peak, and how many turns came
// back with the right speaker. Run by scripts/bench-diarization.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/sessions/session.h"
#include "services/audio/audio_wav.h"
#include "services/speakers/diarization.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Reads the kernel's text for this process. For a line such as "VmRSS:   51200 kB" it skips the
// six characters of the label, and atol passes over the blanks and stops at the unit, giving
// 51200. The result is -1 when the line is not found.
long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// User and system time summed over all threads of the process, so over an interval it can exceed
// the wall time. Only differences between two calls are used.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Positions in seconds from the start of the recording. The end is where the speech stops, so the
// silence after it belongs to no turn.
struct Turn {
    double start, end;
    bool voiceA;
};

}  // namespace

int main() {
    const char* dir = std::getenv("VESKO_SPEAKER_FIXTURES");
    if (!dir) {
        std::fprintf(stderr, "VESKO_SPEAKER_FIXTURES is not set: run scripts/bench-diarization.sh\n");
        return 1;
    }
    // Turns A, B, A, B, ... with half a second between them, to 60 s.
    const char* names[] = {"voice-a-1", "voice-b-1", "voice-a-2", "voice-b-2", "voice-a-3"};
    std::vector<std::vector<float>> utterances;
    for (const char* n : names) {
        auto s = LoadSamplesFromWAV(std::string(dir) + "/" + n + ".wav");
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().message.c_str());
            return 1;
        }
        utterances.push_back(std::move(*s));
    }
    std::vector<float> samples;
    std::vector<Turn> turns;
    const size_t total = 60 * 16000;
    // These pointers refer to elements of utterances and are taken only once it is full, because a
    // later push_back could move the elements.
    const std::vector<float>* voiceA[] = {&utterances[0], &utterances[2], &utterances[4]};
    const std::vector<float>* voiceB[] = {&utterances[1], &utterances[3]};
    // Even turns cycle through three A utterances and odd ones through two B utterances: i = 0 to
    // 5 gives a-1, b-1, a-2, b-2, a-3, b-1.
    for (size_t i = 0; samples.size() < total; ++i) {
        bool a = i % 2 == 0;
        const auto& spoken = a ? *voiceA[(i / 2) % 3] : *voiceB[(i / 2) % 2];
        // Must come before the insert: samples.size() is still the turn's start here.
        turns.push_back({samples.size() / 16000.0, (samples.size() + spoken.size()) / 16000.0, a});
        samples.insert(samples.end(), spoken.begin(), spoken.end());
        samples.resize(samples.size() + 8000, 0.0f);
    }
    // The loop overshoots, so the audio is cut to exactly 60 s, the length the real-time factors
    // are divided by. The last turn may keep an end past the cut, which does not change which
    // segment overlaps it most.
    samples.resize(total);

    TempDir config;
    fs::create_directories(config.path() + "/models");
    fs::copy(asrtest::modelsDir() + "/diarization", config.path() + "/models/diarization", fs::copy_options::recursive);
    PreferencesService prefs(config.path());
    ModelManager models(prefs, nullptr);
    SessionService sessions(prefs);
    DiarizationService svc(prefs, models, sessions);
    (void)svc.ServiceStartup({});

    // Reports the fastest round's wall time but the mean CPU time over all rounds. Speakers and
    // turns are judged on the last round's result.
    auto run = [&](const char* what, int rounds) {
        long before = rssKiB();
        double best = 1e9, cpu = 0;
        Result<DiarizationResult> r = fail("not run");
        for (int i = 0; i < rounds; ++i) {
            double c0 = cpuSeconds();
            auto t0 = std::chrono::steady_clock::now();
            r = svc.DiarizeSession("bench", samples);
            double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cpu += cpuSeconds() - c0;
            best = std::min(best, wall);
        }
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
            std::exit(1);
        }
        // A turn is right when the segment that overlaps it most has the speaker of its voice.
        std::string speakerA = r->segments.empty() ? "" : r->segments.front().SpeakerID;
        // Speaker IDs say nothing about which voice they stand for, so the first segment's speaker
        // is taken as voice A, which opens the recording.
        int right = 0;
        for (const auto& t : turns) {
            const TranscriptSegment* bestSeg = nullptr;
            double bestOverlap = 0;
            for (const auto& s : r->segments) {
                // Negative when the two do not touch, so such a segment never beats the initial 0.
                // A turn of 3.0 to 5.0 and a segment of 4.5 to 7.0 overlap by 0.5.
                double o = std::min(t.end, s.EndTime) - std::max(t.start, s.StartTime);
                if (o > bestOverlap) bestOverlap = o, bestSeg = &s;
            }
            // Any speaker other than speakerA passes for voice B, so B split over two speakers
            // still counts as right. A turn without an overlapping segment counts as wrong.
            if (bestSeg && (bestSeg->SpeakerID == speakerA) == t.voiceA) ++right;
        }
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        // The peak is the process's high-water mark and never falls, so the later measurements
        // include the peaks of the earlier ones.
        std::printf("%-34s RTF wall %.4f (best of %d), CPU %.4f s/s; %zu speakers, turns with their voice's "
                    "speaker %d/%zu; RSS before %ld KiB, process peak %ld KiB\n",
                    what, best / 60.0, rounds, cpu / rounds / 60.0, r->speakers.size(), right, turns.size(), before,
                    u.ru_maxrss);
    };
    run("threshold clustering", 5);
    auto p = prefs.get();
    // The profile is made from the third A utterance, which is also spoken in the session.
    auto created = svc.CreateVoiceProfile("Alice", utterances[4]);
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().message.c_str());
        return 1;
    }
    run("with one voice profile", 5);
    p.MaxSpeakers = 1;
    (void)prefs.SavePreferences(p);
    run("bounded (Max Speakers 1, two runs)", 3);
    return 0;
}
