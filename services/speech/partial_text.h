#pragma once
// The live text of the utterance still being spoken ("asr:partial"): the streaming
// recognizer's running text, or, with an offline model, the detector's open utterance
// decoded again about once a second. An empty text clears what the page shows. The
// pacing and the bookkeeping of the open utterance are pure; the recognizer, the clock and
// the event are handed in, so tests run them without sherpa-onnx.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesko {

using PartialClock = std::chrono::steady_clock;

// A changed text goes out, at most one every minGap; a text held back goes out with the
// first offer after the gap.
class PartialTextPacer {
public:
    explicit PartialTextPacer(PartialClock::duration minGap) : minGap_(minGap) {}
    // What to emit now, if anything.
    std::optional<std::string> offer(const std::string& text, PartialClock::time_point now);
    // "" when a text is shown (a clear is never held back), nothing otherwise.
    std::optional<std::string> clear();

private:
    PartialClock::duration minGap_;
    std::string shown_;
    std::optional<PartialClock::time_point> lastEmit_;
};

// When to decode the open utterance again. The first round comes as soon as the speech
// begins; the next ones one interval after the last decode began, a shorter one while the
// utterance has shown no words yet (it began with little sound). A decode that took
// longer than half its interval skips a round, and as many more as it takes for the
// machine to be idle at least as long as it decoded: a slow machine spends at most half of
// its time on the live text, never falls behind for it. A round that is due stays due
// until it runs; missed rounds never pile up.
class RedecodePacer {
public:
    RedecodePacer(PartialClock::duration interval, PartialClock::duration beforeWords)
        : interval_(interval), beforeWords_(beforeWords) {}
    // Called every cycle; true when a decode should run now.
    bool due(bool speaking, PartialClock::time_point now);
    // gaveWords: the decode had text to show.
    void decoded(PartialClock::time_point started, PartialClock::duration took, bool gaveWords);
    // The utterance ended; the next one has its first round at its start.
    void restart() { next_.reset(); }

private:
    PartialClock::duration interval_, beforeWords_;
    std::optional<PartialClock::time_point> next_;
};

// The samples of the utterance the voice activity detector has open, on the detector's
// sample clock: everything it was given since its last segment ended, and while it hears
// no speech only the last leadIn samples, since it dates an utterance's start a little
// before it notices it.
class OpenUtterance {
public:
    OpenUtterance(size_t leadIn, size_t maxSamples) : leadIn_(leadIn), max_(maxSamples) {}
    // Every window the detector is given, in order.
    void append(const float* samples, size_t n);
    // A segment ending at this sample position left the detector.
    void ended(uint64_t endPosition);
    void quiet();
    void clear();
    const std::vector<float>& samples() const { return buf_; }

private:
    void keepLast(size_t n);

    size_t leadIn_, max_;
    std::vector<float> buf_;
    uint64_t end_ = 0;  // sample position just after buf_'s last sample
};

// One transcription's live text. Used by the transcription task alone.
class LivePartialText {
public:
    using Emit = std::function<void(const std::string& text)>;
    using Decode = std::function<std::string(const std::vector<float>& samples)>;
    using Now = std::function<PartialClock::time_point()>;

    explicit LivePartialText(Emit emit, Now now = PartialClock::now);

    // Forgets the last transcription's state; emits nothing.
    void reset();

    // Streaming: the recognizer's text of the running utterance, every cycle.
    void streamingText(const std::string& text);
    // The utterance became a segment (or was dropped): the live text is cleared.
    void utteranceEnded();

    // Offline: every window given to the detector.
    void detectorInput(const float* window, size_t n);
    // A cycle popped segments from the detector, the last ending at endPosition.
    void detectorSegmentEnded(uint64_t endPosition);
    // After each cycle, once its segments are decoded: whether the detector is inside
    // speech, and how to decode samples. A segment comes first: no round runs in a cycle
    // that handed one out, nor while the detector's latest window was silence, since the
    // detector may close the utterance at any cycle then and its segment must not wait
    // behind a round. A round skipped so runs at the next cycle with sound, once.
    void afterDetector(bool speaking, const Decode& decode);

    // The transcription ends: clears what is shown.
    void stop() { utteranceEnded(); }

    static constexpr auto kStreamingGap = std::chrono::milliseconds(100);
    static constexpr auto kRedecodeInterval = std::chrono::seconds(1);
    static constexpr auto kBeforeWordsInterval = std::chrono::milliseconds(300);

private:
    void send(std::optional<std::string> text);

    Emit emit_;
    Now now_;
    PartialTextPacer pacer_{kStreamingGap};
    RedecodePacer redecode_{kRedecodeInterval, kBeforeWordsInterval};
    OpenUtterance open_;
    bool silentTail_ = false;   // the latest window given to the detector was all zeros (gated)
    bool segmentOut_ = false;   // this cycle handed out a segment
};

}  // namespace vesko
