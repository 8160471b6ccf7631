/*
 * Wraps the sherpa-onnx C calls so that callers deal in sample pointers and strings. On the
 * offline path windows go into the detector, finished segments are drained from it, and each is
 * decoded in a short-lived stream. On the streaming path one decoder object keeps its stream
 * across batches. Text is copied into a std::string before the native result that holds it is
 * destroyed.
 */
#include "services/speech/native_decode.h"

#include "core/samples.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/speech/hallucination_filter.h"
#include "services/speech/recognizers.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {

std::string decodeOffline(const SherpaOnnxOfflineRecognizer* recognizer, const float* samples, size_t n) {
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples, static_cast<int32_t>(n));
    SherpaOnnxDecodeOfflineStream(recognizer, stream);
    const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
    // A null result or null text becomes an empty string, which callers treat as no speech.
    std::string text = result && result->text ? trimSpace(result->text) : std::string();
    if (result) SherpaOnnxDestroyOfflineRecognizerResult(result);
    SherpaOnnxDestroyOfflineStream(stream);
    return text;
}

int64_t decodeDetectorSegments(const SherpaOnnxVoiceActivityDetector* vad,
                               const SherpaOnnxOfflineRecognizer* recognizer, const SegmentText& onText) {
    int64_t lastEnd = -1;
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
        // Popping before the checks lets each continue below move on to the next segment;
        // otherwise a skipped one would be met again without end.
        SherpaOnnxVoiceActivityDetectorPop(vad);
        if (!seg) continue;
        if (seg->n <= 0) {
            SherpaOnnxDestroySpeechSegment(seg);
            continue;
        }
        std::string text = decodeOffline(recognizer, seg->samples, static_cast<size_t>(seg->n));
        // Set before the text is filtered, so a segment whose text is dropped still counts as
        // ended. A start of 16000 with n of 8000 gives 24000.
        lastEnd = static_cast<int64_t>(seg->start) + seg->n;

        // The times are worked out here because seg is destroyed before onText runs.
        double start = static_cast<double>(seg->start) / kSampleRate;
        double end = start + static_cast<double>(seg->n) / kSampleRate;
        SherpaOnnxDestroySpeechSegment(seg);
        if (text.empty() || IsHallucination(text)) continue;
        onText(std::move(text), start, end);
    }
    return lastEnd;
}

void detectorAccept(const SherpaOnnxVoiceActivityDetector* vad, const float* window, size_t n) {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, window, static_cast<int32_t>(n));
}

void detectorFlush(const SherpaOnnxVoiceActivityDetector* vad) { SherpaOnnxVoiceActivityDetectorFlush(vad); }

bool detectorSpeaking(const SherpaOnnxVoiceActivityDetector* vad) {
    return SherpaOnnxVoiceActivityDetectorDetected(vad) != 0;
}

namespace {

// Ties one native stream to the recognizer it was made from. Feed samples, decode while isReady,
// then ask for the endpoint and text; reset lets the same stream take the next utterance.
class SherpaOnlineDecoder : public OnlineDecoder {
public:
    // Uses recognizer_, not r, which has been moved from by then. This relies on recognizer_ being
    // declared before stream_.
    explicit SherpaOnlineDecoder(OnlineRecognizerHandle r)
        : recognizer_(std::move(r)), stream_(SherpaOnnxCreateOnlineStream(recognizer_.get())) {}
    ~SherpaOnlineDecoder() override {
        if (stream_) SherpaOnnxDestroyOnlineStream(stream_);
    }
    // A copy would destroy the same stream twice.
    SherpaOnlineDecoder(const SherpaOnlineDecoder&) = delete;
    SherpaOnlineDecoder& operator=(const SherpaOnlineDecoder&) = delete;

    void acceptWaveform(const float* samples, size_t n) override {
        SherpaOnnxOnlineStreamAcceptWaveform(stream_, kSampleRate, samples, static_cast<int32_t>(n));
    }
    bool isReady() override { return SherpaOnnxIsOnlineStreamReady(recognizer_.get(), stream_) != 0; }
    void decode() override { SherpaOnnxDecodeOnlineStream(recognizer_.get(), stream_); }
    bool isEndpoint() override { return SherpaOnnxOnlineStreamIsEndpoint(recognizer_.get(), stream_) != 0; }
    std::string text() override {
        const SherpaOnnxOnlineRecognizerResult* r = SherpaOnnxGetOnlineStreamResult(recognizer_.get(), stream_);
        if (!r) return "";
        std::string out = r->text ? r->text : "";
        SherpaOnnxDestroyOnlineRecognizerResult(r);
        return out;
    }
    void reset() override { SherpaOnnxOnlineStreamReset(recognizer_.get(), stream_); }

private:
    // Held for the decoder's whole life; the destructor body destroys the stream before this
    // handle is released.
    OnlineRecognizerHandle recognizer_;
    const SherpaOnnxOnlineStream* stream_;
};

}  // namespace

// Each call makes a new stream, so decoders that share a recognizer keep separate utterances.
std::unique_ptr<OnlineDecoder> makeSherpaOnlineDecoder(const OnlineRecognizerHandle& recognizer) {
    return std::make_unique<SherpaOnlineDecoder>(recognizer);
}

}  // namespace vesko
