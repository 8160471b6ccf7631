#pragma once
// When to warn that a recording misses sound, decided apart from the sound server so
// that a test drives it with a clock of its own:
//
//   "system-audio-elsewhere"  another program plays on an output other than the one whose
//                             monitor is recorded, for 5 s without a break
//   "microphone-silent"       the microphone delivered only samples of exactly 0 for 10 s
//
// A warning is raised once ("audio:warning") and cleared once ("audio:warning-cleared",
// {"kind"}) when its cause ends or the watch ends.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/samples.h"

namespace vesko::soundwarn {

inline constexpr const char* kWarningEvent = "audio:warning";
inline constexpr const char* kClearedEvent = "audio:warning-cleared";
inline constexpr const char* kElsewhere = "system-audio-elsewhere";
inline constexpr const char* kMicrophoneSilent = "microphone-silent";

inline constexpr std::chrono::seconds kElsewhereAfter{5};
inline constexpr uint64_t kSilentAfterSamples = 10 * static_cast<uint64_t>(kSampleRate);

struct Event {
    std::string name;
    Json data;
    bool operator==(const Event&) const = default;
};

// The microphone's current run of samples that are exactly zero, counted in captured
// audio (not wall time). One thread feeds it, any thread may ask.
class SilenceRun {
public:
    // Cheap enough for the capture callback: a chunk with sound ends at its first sample.
    void feed(const float* samples, size_t n);
    void reset() { run_.store(0, std::memory_order_relaxed); }
    bool silent() const { return run_.load(std::memory_order_relaxed) >= kSilentAfterSamples; }

private:
    std::atomic<uint64_t> run_{0};
};

struct Output {
    std::string name;         // the sink's name
    std::string description;  // what people see
    bool operator==(const Output&) const = default;
};

// One look at the server.
struct Look {
    std::optional<Output> recorded;  // the output whose monitor is recorded; none: no system audio
    std::vector<Output> playing;     // outputs where another program plays, each once
    bool microphoneSilent = false;
};

class Decision {
public:
    using Clock = std::chrono::steady_clock;

    // The events this look causes, in order.
    std::vector<Event> update(Clock::time_point now, const Look& look);
    // Clears what is raised: the recording ended.
    std::vector<Event> end();

private:
    void updateElsewhere(Clock::time_point now, const Look& look, std::vector<Event>& out);
    void updateSilence(bool silent, std::vector<Event>& out);

    // The output sound plays on elsewhere, the one recorded then, since when, and the
    // warning given about them.
    std::optional<Output> elsewhere_;
    Output recorded_;
    Clock::time_point since_{};
    bool elsewhereRaised_ = false;
    bool silenceRaised_ = false;
};

}  // namespace vesko::soundwarn
