#pragma once
// Cutting sample batches into the fixed windows the voice activity detector takes.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace vesko {

// Feeds samples to fn in windows of exactly `size` samples; a short last window is
// padded with zeros.
template <class F>
void forEachWindow(const std::vector<float>& samples, size_t size, F&& fn) {
    std::vector<float> window(size);
    for (size_t start = 0; start < samples.size(); start += size) {
        size_t n = std::min(size, samples.size() - start);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin());
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(n), window.end(), 0.0f);
        fn(window.data());
    }
}

// Feeds the samples of carry and then of samples to fn in windows of exactly `size`
// samples; what is short of a whole window stays in carry for the next call. A live
// detector thus sees the recording as one stream, whatever the batch sizes: padding each
// batch would put zeros into the speech and run the detector's clock ahead of the audio.
template <class F>
void forEachWholeWindow(std::vector<float>& carry, const std::vector<float>& samples, size_t size, F&& fn) {
    size_t used = 0;
    if (!carry.empty()) {
        used = std::min(size - carry.size(), samples.size());
        carry.insert(carry.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
        if (carry.size() < size) return;
        fn(carry.data());
        carry.clear();
    }
    for (; samples.size() - used >= size; used += size) fn(samples.data() + used);
    carry.assign(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end());
}

}  // namespace vesko
