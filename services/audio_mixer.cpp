/*
 * Adds two live sources into one stream by pairing samples whose estimated times agree. While
 * system audio is attached, push queues a chunk and process then emits mixed samples, emits one
 * side alone, drops what is late, or waits. frontier_ is the time the output has reached: both
 * emit methods raise it, and dropping is judged against it. detachSystem and flush empty the
 * queues without waiting for a partner.
 */
#include "services/audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace vesko {
namespace {

float clampSample(float v) { return std::clamp(v, -1.0f, 1.0f); }

}  // namespace

AudioMixer::AudioMixer(Options options) : opt_(options) {}

// Moves an index instead of shifting the vector on each call. The erase waits until at least 16384
// samples, and half the buffer, are used up, which keeps copying rare. k must not exceed size().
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
    for (auto& q : q_) q = Queue{};
    systemAttached_ = false;
    anyEmitted_ = false;
    frontier_ = 0;
    dropped_ = 0;
    unpaired_ = 0;
}

void AudioMixer::attachSystem(double now) {
    q_[System] = Queue{};
    q_[System].lastArrival = now;
    // The microphone's wait for its partner starts now too.
    q_[Mic].lastArrival = std::max(q_[Mic].lastArrival, now);
    systemAttached_ = true;
}

void AudioMixer::detachSystem(std::vector<float>& out) {
    if (!systemAttached_) return;
    process(0, true, out);
    q_[System] = Queue{};
    systemAttached_ = false;
}

void AudioMixer::flush(std::vector<float>& out) {
    if (systemAttached_) {
        process(0, true, out);
    } else {
        emitAlone(q_[Mic], q_[Mic].size(), out);
    }
}

double AudioMixer::timeOf(const Queue& q, size_t i) const {
    // Counts back from the newest sample: with 1600 queued and tail 10.0, sample 0 is at 10 - 1599
    // / 16000 = 9.9000625. The queue must not be empty, or size() - 1 wraps round.
    return q.tail - static_cast<double>(q.size() - 1 - i) / opt_.sampleRate;
}

// Drops the samples older than `limit`.
void AudioMixer::dropCovered(Queue& q, double limit) {
    // Until something went out, frontier_ is just its starting 0 and covers nothing.
    if (!anyEmitted_ || q.size() == 0) return;
    // Samples i with timeOf(i) < limit.
    double k = std::ceil(static_cast<double>(q.size() - 1) - (q.tail - limit) * opt_.sampleRate);
    // With 1600 samples, tail 10.0 and limit 9.95, k is 1599 - 800 = 799: samples 0 to 798 go, and
    // 799, exactly at the limit, stays.
    if (k <= 0) return;
    size_t n = std::min(q.size(), static_cast<size_t>(k));
    q.pop(n);
    dropped_ += n;
}

void AudioMixer::emitAlone(Queue& q, size_t k, std::vector<float>& out) {
    if (k == 0) return;
    // Read before the pop, which would change what timeOf gives for an index. max keeps the
    // frontier from moving back.
    frontier_ = anyEmitted_ ? std::max(frontier_, timeOf(q, k - 1)) : timeOf(q, k - 1);
    anyEmitted_ = true;
    out.reserve(out.size() + k);
    for (size_t i = 0; i < k; ++i) out.push_back(clampSample(q.at(i)));
    q.pop(k);
    if (systemAttached_) unpaired_ += k;
}

void AudioMixer::emitMixed(size_t m, std::vector<float>& out) {
    Queue& a = q_[Mic];
    Queue& b = q_[System];
    double newest = std::max(timeOf(a, m - 1), timeOf(b, m - 1));
    frontier_ = anyEmitted_ ? std::max(frontier_, newest) : newest;
    anyEmitted_ = true;
    out.reserve(out.size() + m);
    for (size_t i = 0; i < m; ++i) out.push_back(clampSample(a.at(i) + b.at(i)));
    a.pop(m);
    b.pop(m);
}

void AudioMixer::push(Source src, const float* data, size_t n, double now, std::vector<float>& out) {
    if (n == 0) return;
    Queue& q = q_[src];
    if (!systemAttached_) {
        // The microphone alone is the stream. (System audio without its partner never
        // happens: it joins after the microphone and leaves before it.)
        if (src != Mic) return;
        q.lastArrival = now;
        out.insert(out.end(), data, data + n);
        frontier_ = now;
        anyEmitted_ = true;
        return;
    }
    q.buf.insert(q.buf.end(), data, data + n);
    q.tail = now;
    q.lastArrival = now;
    if (q.stalled) {
        // Its partner already went out alone up to the frontier: whatever this source
        // brings for that time is late.
        dropCovered(q, frontier_);
        q.stalled = false;
    }
    process(now, false, out);
}

// `final`: nothing more will arrive, so nothing waits for a partner.
void AudioMixer::process(double now, bool final, std::vector<float>& out) {
    Queue& mic = q_[Mic];
    Queue& sys = q_[System];
    // Arrival times jitter, so a sample up to the tolerance behind the frontier is still used.
    dropCovered(mic, frontier_ - opt_.alignToleranceSec);
    dropCovered(sys, frontier_ - opt_.alignToleranceSec);
    const double tol = opt_.alignToleranceSec;
    for (;;) {
        size_t a = mic.size();
        size_t b = sys.size();
        if (a > 0 && b > 0) {
            double hm = timeOf(mic, 0);
            double hs = timeOf(sys, 0);
            if (std::fabs(hm - hs) > tol) {
                Queue& older = hm < hs ? mic : sys;
                double gap = std::fabs(hm - hs);
                // Heads at 5.0 and 5.25 are 0.25 s apart: up to 4000 samples of the older queue go
                // before the two are compared again.
                size_t k = std::min(older.size(), static_cast<size_t>(std::ceil(gap * opt_.sampleRate)));
                // Of those, what the stream already covers is dropped; the rest goes out alone.
                size_t covered = 0;
                while (covered < k && anyEmitted_ && timeOf(older, covered) <= frontier_) ++covered;
                older.pop(covered);
                dropped_ += covered;
                emitAlone(older, k - covered, out);
                continue;
            }
            emitMixed(std::min(a, b), out);
            continue;
        }
        if (a == 0 && b == 0) break;
        Queue& leader = a > 0 ? mic : sys;
        Queue& other = a > 0 ? sys : mic;
        // Tested only when a chunk arrives or at the end; no timer runs. If the other side last
        // delivered at 10.0, a push at 10.2 waits and one at 10.4 sends the whole queue out.
        if (final || now - other.lastArrival >= opt_.stallWaitSec) {
            emitAlone(leader, leader.size(), out);
            if (!final) other.stalled = true;
        }
        break;
    }
}

}  // namespace vesko
