#pragma once
// The loaded recognizers and detector as their users hold them: shared handles, so a
// decode keeps its objects alive however the service reloads meanwhile. The native
// types stay opaque here.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxVoiceActivityDetector;

namespace vesko {

using OfflineRecognizerHandle = std::shared_ptr<const SherpaOnnxOfflineRecognizer>;
using OnlineRecognizerHandle = std::shared_ptr<const SherpaOnnxOnlineRecognizer>;
using VadHandle = std::shared_ptr<const SherpaOnnxVoiceActivityDetector>;

// One stream of the streaming recognizer: the native calls the live loop makes on it.
// Tests put a scripted one in its place.
class OnlineDecoder {
public:
    virtual ~OnlineDecoder() = default;
    virtual void acceptWaveform(const float* samples, size_t n) = 0;
    virtual bool isReady() = 0;
    virtual void decode() = 0;
    virtual bool isEndpoint() = 0;
    // The text of the utterance so far.
    virtual std::string text() = 0;
    virtual void reset() = 0;
};
using OnlineDecoderFactory = std::function<std::unique_ptr<OnlineDecoder>(const OnlineRecognizerHandle&)>;
// A sherpa-onnx stream of recognizer; it keeps the recognizer alive while it lives.
std::unique_ptr<OnlineDecoder> makeSherpaOnlineDecoder(const OnlineRecognizerHandle& recognizer);

// What one live transcription decodes with, handed over by the speech service at the
// start: either the streaming recognizer, or the offline one with a detector of its own
// whose sample clock starts at zero.
struct LiveRecognizers {
    OfflineRecognizerHandle offline;
    VadHandle vad;
    OnlineRecognizerHandle online;
    OnlineDecoderFactory makeDecoder = makeSherpaOnlineDecoder;
    // The preference "Silence Threshold" as the start found it.
    double silenceThreshold = 0;
};

}  // namespace vesko
