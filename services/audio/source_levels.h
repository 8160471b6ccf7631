#pragma once
// How loud each source (microphone, system audio) was, per 100 ms of the mixed stream,
// and where a stretch of speech came from.
//
// The microphone also hears what the loudspeakers play: that copy is an echo of what the
// system channel already holds. The echo's strength is learnt from the frames where the
// system audio speaks: the microphone is taken to speak itself only when it is clearly
// louder than the echo would make it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesko {

inline constexpr size_t kLevelFrameSamples = 1600;  // 100 ms at 16000 Hz

// The segment sources as the session stores them.
inline constexpr const char* kSourceMicrophone = "microphone";
inline constexpr const char* kSourceSystem = "system";
inline constexpr const char* kSourceBoth = "both";

// RMS of each source over one frame, 0 to 1.
struct SourceLevel {
    float mic = 0;
    float sys = 0;

    bool operator==(const SourceLevel&) const = default;
};

// Sums one frame's squares per source; what a mixer feeds place by place.
class LevelMeter {
public:
    void add(float mic, float sys) {
        mic2_ += static_cast<double>(mic) * mic;
        sys2_ += static_cast<double>(sys) * sys;
        if (++count_ == kLevelFrameSamples) close(out_);
    }
    // A frame cut short (the end of the stream) counts over the samples it has.
    void finish() {
        if (count_ > 0) close(out_);
    }
    // The frames completed since the last call.
    void take(std::vector<SourceLevel>& into);
    void reset() { *this = LevelMeter{}; }

private:
    void close(std::vector<SourceLevel>& out);
    double mic2_ = 0, sys2_ = 0;
    size_t count_ = 0;
    std::vector<SourceLevel> out_;
};

// The levels of one recording and the echo learnt from them.
class LevelTrack {
public:
    void append(const std::vector<SourceLevel>& frames);
    void clear() { *this = LevelTrack{}; }
    const std::vector<SourceLevel>& frames() const { return frames_; }

    // Where [start, end) seconds came from: kSourceMicrophone, kSourceSystem or kSourceBoth.
    std::string sourceOf(double start, double end) const;
    // The microphone's level per unit of system level in frames where only the far side
    // speaks (0 with headphones).
    double echoGain() const;

private:
    static constexpr int kRatioBins = 80;
    std::vector<SourceLevel> frames_;
    std::array<uint32_t, kRatioBins> ratios_{};  // mic/sys of frames where the system speaks, in dB bins
    uint32_t ratioCount_ = 0;
};

}  // namespace vesko
