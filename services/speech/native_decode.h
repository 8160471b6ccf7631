#pragma once
// The sherpa-onnx calls that live and batch transcription share: decoding samples in a
// stream of their own and draining a voice activity detector's finished segments.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxVoiceActivityDetector;

namespace vesko {

// The trimmed text of samples, decoded in a stream of its own.
std::string decodeOffline(const SherpaOnnxOfflineRecognizer* recognizer, const float* samples, size_t n);

// Gets each trimmed text that passed the filter, with its times in seconds on the
// detector's sample clock.
using SegmentText = std::function<void(std::string text, double start, double end)>;
// Pops every finished speech segment of the detector and decodes each in a stream of its
// own. Returns the sample position where the last segment popped ended, -1 when none.
int64_t decodeDetectorSegments(const SherpaOnnxVoiceActivityDetector* vad,
                               const SherpaOnnxOfflineRecognizer* recognizer, const SegmentText& onText);

void detectorAccept(const SherpaOnnxVoiceActivityDetector* vad, const float* window, size_t n);
void detectorFlush(const SherpaOnnxVoiceActivityDetector* vad);
// Whether the detector hears speech at its last window.
bool detectorSpeaking(const SherpaOnnxVoiceActivityDetector* vad);

}  // namespace vesko
