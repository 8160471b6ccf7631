#pragma once
// A stretch of a session's audio.wav as a WAV file of its own, for the page's player,
// which plays a long recording a stretch at a time and so never holds it whole.
#include <string>

#include "core/result.h"

namespace vesko {

inline constexpr double kMostSliceSeconds = 300;

struct WAVSlice {
    std::string wav;          // header and samples
    double totalSeconds = 0;  // the whole file's length
};

// `seconds` from `from` (both cut to the file, seconds to kMostSliceSeconds). Only our own
// 16 kHz mono 16-bit files; a link, a FIFO or another format is refused.
Result<WAVSlice> readWAVSlice(const std::string& path, double from, double seconds);

}  // namespace vesko
