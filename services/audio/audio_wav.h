#pragma once
// audio.wav of a session: 16-bit PCM, mono, 16000 Hz, one 44-byte header.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vesko {

constexpr size_t kWAVHeaderSize = 44;
// The most samples one file can hold: the RIFF size field holds 36 + 2n in 32 bits.
constexpr uint64_t kMaxWAVSamples = (0xFFFFFFFFull - 36) / 2;

// The 44-byte header of a file holding n samples (n at most kMaxWAVSamples).
std::string wavHeader(uint64_t n);

// Writes samples (float, nominal -1.0..1.0) to path, replacing what is there. A file that
// could not be written completely is removed.
Result<void> SaveSamplesToWAV(const std::vector<float>& samples, const std::string& path);

// Reads the first data chunk of a RIFF/WAVE file as 16-bit mono samples.
Result<std::vector<float>> LoadSamplesFromWAV(const std::string& path);

// LoadSamplesFromWAV's work on bytes already read; path only names the file in log lines.
Result<std::vector<float>> decodeWAVSamples(std::string_view bytes, const std::string& path);

// The 16-bit value a sample is written as: clamped, scaled by 32767, truncated toward zero;
// NaN is 0.
int16_t wavSampleValue(float sample);

}  // namespace vesko
