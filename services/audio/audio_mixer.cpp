#include "services/audio/audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace vesko {

AudioMixer::AudioMixer(Options options) : opt_(options) {}

void AudioMixer::Queue::pop(size_t k) {
    head += k;
    if (head == buf.size()) {
        buf.clear();
        head = 0;
    } else if (head >= 16384 && head * 2 >= buf.size()) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

void AudioMixer::reset() {
    q_[Mic] = Queue{};
    q_[System] = Queue{};
    systemAttached_ = false;
    meter_.reset();
    committed_ = 0;
    dropped_ = 0;
    unpaired_ = 0;
}

int64_t AudioMixer::placeNow(const Queue& q, double now) const {
    return q.end + std::llround(std::max(0.0, now - q.lastArrival) * opt_.sampleRate);
}

void AudioMixer::attachSystem(double now) {
    Queue& mic = q_[Mic];
    // The microphone's run in the mixed stream starts here.
    mic.anchorEnd = mic.delivered ? placeNow(mic, now) : committed_;
    mic.anchorTime = now;
    mic.runStart = now;
    mic.stalled = false;
    Queue& sys = q_[System];
    sys = Queue{};
    sys.end = committed_;
    sys.lastArrival = now;  // its silence is counted from here
    sys.runStart = now;
    systemAttached_ = true;
}

void AudioMixer::detachSystem(std::vector<float>& out) {
    if (!systemAttached_) return;
    flush(out);
    q_[System] = Queue{};
    systemAttached_ = false;
}

void AudioMixer::flush(std::vector<float>& out) {
    if (!systemAttached_) return;  // the microphone alone has nothing pending
    commit(std::max(q_[Mic].end, q_[System].end), out);
}

void AudioMixer::takeLevels(std::vector<SourceLevel>& out, bool end) {
    if (end) meter_.finish();
    meter_.take(out);
}

void AudioMixer::dropBefore(Queue& q, int64_t place) {
    if (q.size() == 0 || q.start() >= place) return;
    auto k = static_cast<size_t>(std::min<int64_t>(place - q.start(), static_cast<int64_t>(q.size())));
    q.pop(k);
    dropped_ += k;
}

// Makes the stream final up to `upTo`: each place gets the sum of what the sources have
// there, silence for a source that has nothing.
void AudioMixer::commit(int64_t upTo, std::vector<float>& out) {
    if (upTo <= committed_) return;
    Queue& a = q_[Mic];
    Queue& b = q_[System];
    for (int64_t place = committed_; place < upTo; ++place) {
        bool hasA = place >= a.start() && place < a.end;
        bool hasB = place >= b.start() && place < b.end;
        float va = hasA ? a.buf[a.head + static_cast<size_t>(place - a.start())] : 0.0f;
        float vb = hasB ? b.buf[b.head + static_cast<size_t>(place - b.start())] : 0.0f;
        meter_.add(va, vb);
        out.push_back(std::clamp(va + vb, -1.0f, 1.0f));
        if (hasA != hasB) ++unpaired_;
    }
    for (Queue* q : {&a, &b}) {
        if (q->size() > 0 && q->start() < upTo) {
            q->pop(static_cast<size_t>(std::min<int64_t>(upTo - q->start(), static_cast<int64_t>(q->size()))));
        }
    }
    committed_ = upTo;
}

void AudioMixer::push(Source src, const float* data, size_t n, double now, std::vector<float>& out) {
    if (n == 0) return;
    Queue& q = q_[src];
    q.received += n;
    if (!systemAttached_) {
        // The microphone alone is the stream. (System audio never runs without it: it
        // joins after the microphone starts and leaves before it stops.)
        if (src != Mic) return;
        out.insert(out.end(), data, data + n);
        for (size_t i = 0; i < n; ++i) meter_.add(data[i], 0.0f);
        committed_ += static_cast<int64_t>(n);
        q.end = committed_;
        q.delivered = true;
        q.lastArrival = now;
        return;
    }
    Queue& partner = q_[src == Mic ? System : Mic];

    // Its steady stretch since the partner last spoke; a held-up thread starts a new one.
    if (!q.delivered || q.lastArrival < partner.lastArrival || now - q.lastArrival > opt_.gapSec) q.runStart = now;

    const auto count = static_cast<int64_t>(n);
    if (!q.delivered || q.stalled) {
        // A new run: the newest sample goes where the partner stands now.
        int64_t end = partner.delivered ? placeNow(partner, now) : committed_ + count;
        if (q.size() > 0) end = std::max(end, q.end + count);
        q.end = end;
        q.anchorEnd = end;
        q.anchorTime = now;
        q.delivered = true;
        q.stalled = false;
    } else {
        q.end += count;
    }
    q.buf.insert(q.buf.end(), data, data + n);
    q.lastArrival = now;

    // A run cannot have delivered more than the time since it started: a surplus is a
    // backlog of past audio that came in after the run was placed. Move the run back
    // onto the clock; what then falls before the final part of the stream is late.
    int64_t onClock = q.anchorEnd + std::llround((now - q.anchorTime) * opt_.sampleRate);
    if (q.end - onClock > std::llround(opt_.aheadToleranceSec * opt_.sampleRate)) {
        q.end = onClock;
        q.anchorEnd = onClock;
        q.anchorTime = now;
    }
    dropBefore(q, committed_);

    if (!partner.stalled && now - q.runStart >= opt_.stallWaitSec && now - partner.lastArrival >= opt_.stallWaitSec) {
        partner.stalled = true;
    }
    commit(partner.stalled ? q.end : std::min(q.end, partner.end), out);
}

}  // namespace vesko
