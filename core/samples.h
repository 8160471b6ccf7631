#pragma once
// The one sample format inside the program: 32-bit float, mono, 16000 per second.
#include <cstddef>

namespace vesko {

inline constexpr int kSampleRate = 16000;

inline double samplesToSeconds(size_t count) { return static_cast<double>(count) / kSampleRate; }

}  // namespace vesko
