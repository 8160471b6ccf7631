#include "services/speech/partial_text.h"

#include <algorithm>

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
    if (!next_) {
        next_ = now + interval_;
        return false;
    }
    return now >= *next_;
}

void RedecodePacer::decoded(PartialClock::time_point started, PartialClock::duration took) {
    int rounds = took * 2 > interval_ ? 2 : 1;
    while (interval_ * rounds < took * 2) ++rounds;
    next_ = started + interval_ * rounds;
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
    redecode_ = RedecodePacer(kRedecodeInterval);
    open_.clear();
}

void LivePartialText::send(std::optional<std::string> text) {
    if (text && emit_) emit_(*text);
}

void LivePartialText::streamingText(const std::string& text) { send(pacer_.offer(shownText(text), now_())); }

void LivePartialText::utteranceEnded() {
    redecode_.restart();
    send(pacer_.clear());
}

void LivePartialText::detectorSegmentEnded(uint64_t endPosition) {
    open_.ended(endPosition);
    utteranceEnded();
}

void LivePartialText::afterDetector(bool speaking, const Decode& decode) {
    if (!speaking) {
        // The detector ends its speech and hands out the segment in the same step, so
        // this clear never runs ahead of the final text.
        open_.quiet();
        utteranceEnded();
        return;
    }
    PartialClock::time_point started = now_();
    if (!redecode_.due(true, started) || open_.samples().empty()) return;
    std::string text = shownText(decode(open_.samples()));
    PartialClock::time_point finished = now_();
    redecode_.decoded(started, finished - started);
    send(pacer_.offer(text, finished));
}

}  // namespace vesko
