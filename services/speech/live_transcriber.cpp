/*
 * Runs a background task that takes samples from the audio input, turns them into transcript
 * segments and announces each one as an event. With an online recognizer the samples go to a
 * streaming decoder; otherwise a voice activity detector cuts them into stretches for the offline
 * recognizer. finish joins the task, decodes what is left on the calling thread and returns the
 * filtered list. mu_ guards only the segments: the recognizers and the carried samples have no
 * lock and rely on the task being joined before another thread touches them.
 */
#include "services/speech/live_transcriber.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/samples.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/speech/asr_config.h"
#include "services/speech/hallucination_filter.h"
#include "services/speech/native_decode.h"
#include "services/speech/sample_windows.h"
#include "services/speech/silence_gate.h"

namespace vesko {

LiveTranscriber::LiveTranscriber(AudioInput& audio, shell::EventSink* events) : audio_(audio), events_(events) {}

// Joining here, while every member is still alive, keeps the task from using one already
// destroyed, whatever order they are declared in.
LiveTranscriber::~LiveTranscriber() { endTask(); }

void LiveTranscriber::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

void LiveTranscriber::clear() {
    std::unique_lock lock(mu_);
    segments_.clear();
}

void LiveTranscriber::start(LiveRecognizers recognizers) {
    // The old task must end before rec_ and vadCarry_ are replaced, since it reads both without a
    // lock. Leftover samples are dropped too, or they would shift the new detector's clock.
    endTask();
    clear();
    rec_ = std::move(recognizers);
    vadCarry_.clear();
    task_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// Does nothing when no task runs, so repeated calls are fine. Calling it from the task itself
// would make the thread join itself.
void LiveTranscriber::endTask() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
}

// The order matters: the flush uses the detector on this thread, so the task has to be gone, and
// it needs the handles released just after. The filter applies to the returned copy only;
// segments_ keeps everything.
std::vector<TranscriptSegment> LiveTranscriber::finish() {
    endTask();
    flushPendingSpeech();
    rec_ = LiveRecognizers{};  // the service may free what it loaded once nothing decodes
    std::vector<TranscriptSegment> kept;
    std::shared_lock lock(mu_);
    kept.reserve(segments_.size());
    for (const auto& s : segments_) {
        if (!IsHallucination(s.Text)) kept.push_back(s);
    }
    return kept;
}

std::vector<TranscriptSegment> LiveTranscriber::segments() const {
    std::shared_lock lock(mu_);
    return segments_;
}

size_t LiveTranscriber::segmentCount() const {
    std::shared_lock lock(mu_);
    return segments_.size();
}

void LiveTranscriber::loop(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // A cycle runs as soon as a detector window of sound has come (so a segment is not
    // held back until a fixed tick), and at least every kPeriod.
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    uint64_t offset = 0;
    pthread_setname_np(pthread_self(), "asr-transcribe");  // for top, debuggers and the bench
    StreamingState streaming;
    partial_.reset();

    Clock::time_point tick = Clock::now() + kPeriod;
    for (;;) {
        audio_.WaitForSamples(stop, tick, kVadWindowSize);
        // Checked before consuming, so samples that arrived by the time of the stop stay in the
        // input for flushPendingSpeech.
        if (stop.stop_requested()) break;

        auto batch = audio_.ConsumeSamples();
        if (batch && !batch->empty()) {
            if (rec_.online) {
                processStreaming(*batch, offset, streaming);
            } else {
                processOfflineWithVAD(*batch);
            }
            // Advanced after processing, because processStreaming needs the position where this
            // batch begins.
            offset += batch->size();
        }

        // Counted from the end of the work, so a slow decode does not leave overdue ticks to catch
        // up on.
        tick = Clock::now() + kPeriod;
    }
    partial_.stop();
}

// Segment times are exact only to a batch. With batches of 1600 samples from offset 0, an endpoint
// in the third gives an end of 3200 + 1600 = 4800, which also becomes the next utterance's start.
void LiveTranscriber::processStreaming(const std::vector<float>& batch, uint64_t offset, StreamingState& state) {
    if (!state.decoder || state.recognizer != rec_.online.get()) {
        state.decoder = rec_.makeDecoder(rec_.online);
        state.recognizer = rec_.online.get();
        state.utteranceStart = offset;
    }
    OnlineDecoder& d = *state.decoder;
    d.acceptWaveform(batch.data(), batch.size());
    while (d.isReady()) d.decode();
    if (!d.isEndpoint()) {
        partial_.streamingText(d.text());
        return;
    }
    std::string text = trimSpace(d.text());
    uint64_t end = offset + batch.size();
    if (!text.empty() && !IsHallucination(text)) {
        addSegment(std::move(text), static_cast<double>(state.utteranceStart) / kSampleRate,
                   static_cast<double>(end) / kSampleRate);
    }
    // Done even when the text was dropped; otherwise silence or a stock phrase would stretch the
    // next segment's start backwards. The text had to be read before this reset.
    partial_.utteranceEnded();
    d.reset();
    state.utteranceStart = end;
}

void LiveTranscriber::processOfflineWithVAD(const std::vector<float>& batch) {
    const auto* recognizer = rec_.offline.get();
    const auto* vad = rec_.vad.get();
    if (!recognizer || !vad) return;  // the batch stays in the recording, untranscribed
    SilenceGate gate(rec_.silenceThreshold, kVadWindowSize);
    // Only whole windows reach the detector: with an empty carry, 1300 samples make two windows of
    // 512 and leave 276 in vadCarry_ for the next batch.
    forEachWholeWindow(vadCarry_, batch, kVadWindowSize, [&](const float* window) {
        const float* given = gate(window);
        detectorAccept(vad, given, kVadWindowSize);
        partial_.detectorInput(given, kVadWindowSize);
    });
    int64_t ended = decodeDetectorSegments(
        vad, recognizer, [&](std::string text, double start, double end) { addSegment(std::move(text), start, end); });
    // A negative value means no detector segment ended in this cycle.
    if (ended >= 0) partial_.detectorSegmentEnded(static_cast<uint64_t>(ended));
    partial_.afterDetector(detectorSpeaking(vad), [&](const std::vector<float>& s) {
        return decodeOffline(recognizer, s.data(), s.size());
    });
}

void LiveTranscriber::flushPendingSpeech() {
    const auto* recognizer = rec_.offline.get();
    const auto* vad = rec_.vad.get();
    if (!recognizer || !vad) return;
    // The samples that came after the task's last cycle, then the last part-window.
    std::vector<float> rest = audio_.ConsumeSamples().value_or(std::vector<float>());
    // The carried samples are older than the rest, so they go in front to keep the detector's
    // clock in step with the recording.
    rest.insert(rest.begin(), vadCarry_.begin(), vadCarry_.end());
    vadCarry_.clear();
    SilenceGate gate(rec_.silenceThreshold, kVadWindowSize);
    forEachWindow(rest, kVadWindowSize, [&](const float* window) { detectorAccept(vad, gate(window), kVadWindowSize); });
    // Closes speech still open when the recording stopped, so the decode below gets it as a
    // segment.
    detectorFlush(vad);
    decodeDetectorSegments(vad, recognizer,
                           [&](std::string text, double start, double end) { addSegment(std::move(text), start, end); });
}

void LiveTranscriber::addSegment(std::string text, double start, double end) {
    TranscriptSegment seg{std::move(text), start, end, ""};
    seg.Source = audio_.SegmentSource(start, end);
    {
        // The lock covers only the append. Emitting under it could deadlock a listener that calls
        // segments() in response.
        std::unique_lock lock(mu_);
        segments_.push_back(seg);
    }
    emit("asr:segment", toJson(seg));
}

}  // namespace vesko
