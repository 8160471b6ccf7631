#pragma once
// Decoding an audio file of a common format (WAV, FLAC, MP3, Ogg/Opus/Vorbis, M4A/AAC)
// into the program's samples (float, mono, 16000 per second), through FFmpeg's libraries.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

// What an import accepts: beyond these a tiny file can stand for hours of audio (a 20 KB
// WAV at 1 Hz is three hours at 16 kHz), and beyond a day the session is no longer a
// recording anyone will read.
inline constexpr int kMinSourceRateHz = 4000;
inline constexpr int kMaxSourceRateHz = 384000;
inline constexpr int kMaxImportHours = 24;
inline constexpr uint64_t kMaxImportSamples = uint64_t{kMaxImportHours} * 3600 * 16000;

// fraction: how much of the file is decoded, 0 to 1, as far as the container tells.
using DecodeProgress = std::function<void(double fraction)>;
// Takes each piece of decoded samples as it comes; an error ends the decoding with it.
using SampleSink = std::function<Result<void>(const float* samples, size_t n)>;

// Streams the file's audio to sink and returns the number of samples. Errors name the
// file and say what is wrong with it ("... is empty", "... is not a file", "... is not an
// audio file in a supported format (...) or is damaged", "... has a sample rate of N Hz
// ...", "... is longer than 24 hours", "cannot read ...: <reason>"). A file cut short
// decodes to what it holds; one that yields no sample at all fails. Never waits on a pipe
// or a device: only regular files are opened.
Result<uint64_t> DecodeAudioFileTo(const std::string& path, const SampleSink& sink,
                                   const DecodeProgress& progress = {});

// The whole file in memory, for short files.
Result<std::vector<float>> DecodeAudioFile(const std::string& path, const DecodeProgress& progress = {});

}  // namespace vesko
