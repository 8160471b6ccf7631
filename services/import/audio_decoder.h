#pragma once
// Decoding an audio file of a common format (WAV, FLAC, MP3, Ogg/Opus/Vorbis, M4A/AAC)
// into the program's samples (float, mono, 16000 per second), through FFmpeg's libraries.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

// fraction: how much of the file is decoded, 0 to 1, as far as the container tells.
using DecodeProgress = std::function<void(double fraction)>;

// Errors name the file and say what is wrong with it ("... is empty", "... is not an
// audio file in a supported format (...) or is damaged", "cannot read ...: <reason>"). A file cut short
// decodes to what it holds; one that yields no sample at all fails.
Result<std::vector<float>> DecodeAudioFile(const std::string& path, const DecodeProgress& progress = {});

}  // namespace vesko
