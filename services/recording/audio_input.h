#pragma once
// What a recording needs of capture. AudioService is the implementation; tests feed
// a scripted one.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // Captures into a WAV file at path (16-bit PCM, 16 kHz mono) as the audio comes;
    // StopRecording writes the rest and fixes the header.
    virtual Result<void> StartRecordingToFile(const std::string& path) = 0;
    virtual Result<void> StopRecording() = 0;
    // The samples captured since the last call.
    virtual Result<std::vector<float>> ConsumeSamples() = 0;
    // Returns once at least `atLeast` samples wait for ConsumeSamples, at `until`, or when
    // `stop` is requested, whichever comes first. This one waits for the time alone.
    virtual void WaitForSamples(std::stop_token stop, std::chrono::steady_clock::time_point until, size_t /*atLeast*/) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait_until(l, stop, until, [] { return false; });
    }
    // The whole recording.
    virtual Result<std::vector<float>> GetAllSamples() = 0;
    // The input level of the last chunk, 0 to 1.
    virtual double AudioLevel() { return 0; }
    // Where [start, end) seconds of the recording came from: "microphone", "system" or
    // "both"; "" when it has no system audio.
    virtual std::string SegmentSource(double /*start*/, double /*end*/) { return ""; }
};

}  // namespace vesko
