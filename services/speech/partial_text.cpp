#include "services/speech/partial_text.h"

#include <algorithm>
#include <utility>

#include "core/samples.h"
#include "core/unicode_text.h"
#include "services/speech/hallucination_filter.h"

namespace vesko {
namespace {

// The detector dates a start this far at most before it reports speech (its minimum speech
// duration and a window or two), and one cycle's batch may come on top.
constexpr size_t kLeadIn = kSampleRate / 2;
// The detector cuts an utterance at 30 s.
constexpr size_t kMaxOpen = 30 * kSampleRate + kLeadIn;

// What would never become a segment is not shown either.
std::string shownText(const std::string& text) {
    std::string t = trimSpace(text);
    if (t.empty() || IsHallucination(t)) return "";
    return t;
}

}  // namespace

// --- PartialTextPacer

std::optional<std::string> PartialTextPacer::offer(const std::string& text, PartialClock::time_point now) {
    if (text == shown_) return std::nullopt;
    if (lastEmit_ && now - *lastEmit_ < minGap_) return std::nullopt;
    shown_ = text;
    lastEmit_ = now;
    return text;
}

std::optional<std::string> PartialTextPacer::clear() {
    if (shown_.empty()) return std::nullopt;
    shown_.clear();
    return std::string();
}

// --- RedecodePacer

bool RedecodePacer::due(bool speaking, PartialClock::time_point now) {
    if (!speaking) {
        next_.reset();
        return false;
    }
    if (!next_) next_ = now;
    return now >= *next_;
}

void RedecodePacer::decoded(PartialClock::time_point started, PartialClock::duration took, bool gaveWords) {
    PartialClock::duration interval = gaveWords ? interval_ : beforeWords_;
    int rounds = took * 2 > interval ? 2 : 1;
    while (interval * rounds < took * 2) ++rounds;
    next_ = started + interval * rounds;
}

// --- OpenUtterance

void OpenUtterance::append(const float* samples, size_t n) {
    buf_.insert(buf_.end(), samples, samples + n);
    end_ += n;
    if (buf_.size() > max_) keepLast(max_);
}

void OpenUtterance::ended(uint64_t endPosition) {
    keepLast(endPosition >= end_ ? 0 : static_cast<size_t>(end_ - endPosition));
}

void OpenUtterance::quiet() { keepLast(leadIn_); }

void OpenUtterance::clear() {
    buf_.clear();
    end_ = 0;
}

void OpenUtterance::keepLast(size_t n) {
    if (buf_.size() > n) buf_.erase(buf_.begin(), buf_.end() - static_cast<std::ptrdiff_t>(n));
}

// --- LivePartialText

LivePartialText::LivePartialText(Emit emit, Now now)
    : emit_(std::move(emit)), now_(std::move(now)), open_(kLeadIn, kMaxOpen) {}

void LivePartialText::reset() {
    pacer_ = PartialTextPacer(kStreamingGap);
    redecode_ = RedecodePacer(kRedecodeInterval, kBeforeWordsInterval);
    open_.clear();
    silentTail_ = segmentOut_ = false;
}

void LivePartialText::send(std::optional<std::string> text) {
    if (text && emit_) emit_(*text);
}

void LivePartialText::streamingText(const std::string& text) { send(pacer_.offer(shownText(text), now_())); }

void LivePartialText::utteranceEnded() {
    redecode_.restart();
    send(pacer_.clear());
}

void LivePartialText::detectorInput(const float* window, size_t n) {
    open_.append(window, n);
    silentTail_ = std::all_of(window, window + n, [](float v) { return v == 0.0f; });
}

void LivePartialText::detectorSegmentEnded(uint64_t endPosition) {
    open_.ended(endPosition);
    segmentOut_ = true;
    utteranceEnded();
}

void LivePartialText::afterDetector(bool speaking, const Decode& decode) {
    bool segmentOut = std::exchange(segmentOut_, false);
    if (!speaking) {
        // The detector ends its speech and hands out the segment in the same step, so
        // this clear never runs ahead of the final text.
        open_.quiet();
        utteranceEnded();
        return;
    }
    if (segmentOut) return;
    PartialClock::time_point started = now_();
    if (!redecode_.due(true, started) || silentTail_ || open_.samples().empty()) return;
    std::string text = shownText(decode(open_.samples()));
    PartialClock::time_point finished = now_();
    redecode_.decoded(started, finished - started, !text.empty());
    send(pacer_.offer(text, finished));
}

}  // namespace vesko
