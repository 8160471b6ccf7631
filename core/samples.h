#pragma once
// The one sample format inside the program: 32-bit float, mono, 16000 per second.
namespace vesko {

inline constexpr int kSampleRate = 16000;

}  // namespace vesko
