#pragma once
// Quiet windows kept out of utterances: a detector window whose level (RMS) stays under
// the silence threshold reaches the voice activity detector as zeros, so a humming fan
// neither starts nor extends an utterance. Zeros rather than nothing: the detector's
// sample clock stays the recording's.
#include <cmath>
#include <cstddef>
#include <vector>

namespace vesko {

inline double windowRMS(const float* samples, size_t n) {
    if (n == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(n));
}

class SilenceGate {
public:
    // threshold <= 0 lets everything through.
    SilenceGate(double threshold, size_t windowSize) : threshold_(threshold), silence_(windowSize, 0.0f) {}
    // The window itself, or as many zeros when it is too quiet.
    const float* operator()(const float* window) const {
        if (threshold_ <= 0 || windowRMS(window, silence_.size()) >= threshold_) return window;
        return silence_.data();
    }

private:
    double threshold_;
    std::vector<float> silence_;
};

}  // namespace vesko
