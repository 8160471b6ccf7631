#include "services/audio/source_levels.h"

#include <algorithm>
#include <cmath>

namespace vesko {
namespace {

// A source below this RMS (-42 dBFS) is quiet: room noise, not speech.
constexpr float kActive = 0.008f;
// The microphone speaks itself when it is this much louder than the echo explains (6 dB).
constexpr double kBeyondEcho = 2.0;
// The share of the frames of echo-only speech below the estimate: what double talk does
// to the rest does not move it.
constexpr double kEchoQuantile = 0.2;
// A segment is "both" when each side speaks in at least this share of its active frames.
constexpr double kBothShare = 0.3;
// The ratio histogram's bins: -60 dB to +20 dB, 1 dB each.
constexpr double kRatioFloorDb = -60;

}  // namespace

void LevelMeter::close(std::vector<SourceLevel>& out) {
    auto n = static_cast<double>(count_);
    out.push_back({static_cast<float>(std::sqrt(mic2_ / n)), static_cast<float>(std::sqrt(sys2_ / n))});
    mic2_ = sys2_ = 0;
    count_ = 0;
}

void LevelMeter::take(std::vector<SourceLevel>& into) {
    into.insert(into.end(), out_.begin(), out_.end());
    out_.clear();
}

void LevelTrack::append(const std::vector<SourceLevel>& frames) {
    for (const auto& f : frames) {
        frames_.push_back(f);
        if (f.sys < kActive) continue;
        double db = 20 * std::log10(std::max(f.mic, 1e-6f) / f.sys);
        int bin = std::clamp(static_cast<int>(std::floor(db - kRatioFloorDb)), 0, kRatioBins - 1);
        ++ratios_[static_cast<size_t>(bin)];
        ++ratioCount_;
    }
}

double LevelTrack::echoGain() const {
    if (ratioCount_ == 0) return 0;
    auto want = static_cast<uint32_t>(std::ceil(kEchoQuantile * ratioCount_));
    uint32_t seen = 0;
    for (int bin = 0; bin < kRatioBins; ++bin) {
        seen += ratios_[static_cast<size_t>(bin)];
        // The bin's top edge: an echo a little stronger than measured is still an echo.
        if (seen >= want) return bin == 0 ? 0 : std::pow(10.0, (kRatioFloorDb + bin + 1) / 20);
    }
    return std::pow(10.0, (kRatioFloorDb + kRatioBins) / 20);
}

std::string LevelTrack::sourceOf(double start, double end) const {
    const double gain = echoGain();
    auto first = static_cast<size_t>(std::max(0.0, std::floor(start * 10)));
    auto last = std::min(frames_.size(), static_cast<size_t>(std::max(0.0, std::ceil(end * 10))));
    size_t micOnly = 0, sysOnly = 0, both = 0;
    double micSum = 0, echoSum = 0;
    for (size_t i = first; i < last; ++i) {
        const SourceLevel& f = frames_[i];
        bool sys = f.sys >= kActive;
        bool mic = f.mic >= kActive && f.mic > kBeyondEcho * gain * f.sys;
        micOnly += mic && !sys;
        sysOnly += sys && !mic;
        both += mic && sys;
        micSum += f.mic;
        echoSum += kBeyondEcho * gain * f.sys + f.sys;
    }
    size_t active = micOnly + sysOnly + both;
    if (active == 0) return micSum > echoSum ? kSourceMicrophone : kSourceSystem;
    double micShare = static_cast<double>(micOnly + both) / static_cast<double>(active);
    double sysShare = static_cast<double>(sysOnly + both) / static_cast<double>(active);
    if (micShare >= kBothShare && sysShare >= kBothShare) return kSourceBoth;
    return micShare > sysShare ? kSourceMicrophone : kSourceSystem;
}

}  // namespace vesko
