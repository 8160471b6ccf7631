#pragma once
// Makes one 16000 Hz mono stream out of the microphone and, when it runs, system audio.
//
// Every consumer reads the recording as one stream on one clock: sample count / 16000 is
// the elapsed time. Appending both sources one after the other would double the count,
// so the two are added sample by sample instead:
//
// - Each source's pending samples wait in its own queue. A sample's time is estimated
//   from the arrival time of the chunk that brought it (the last sample of a chunk
//   arrived "now", the ones before it 1/16000 s apart).
// - When both queues hold samples, the heads are added and clamped to [-1, 1], in
//   arrival order. If the heads are more than `alignTolerance` apart in time (one source
//   started later or came back after a gap), the older head's samples up to the newer
//   head's time go out alone first.
// - A source that has delivered nothing for `stallWait` is stalled: the other's samples
//   go out with silence as its share, so a stalled source never stops the stream.
// - Samples older than what the stream already covers (a stalled source delivering its
//   backlog in a burst, or the first chunk of a source that comes back) are dropped
//   instead of lengthening the stream.
//
// So the stream advances at the pace of the sources' real-time delivery whether one or
// both run, and the two stay aligned to within about one capture period.
// With the microphone alone, its samples pass through unchanged.
//
// Not thread-safe: the owner serialises calls (the audio service holds its samples lock).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesko {

class AudioMixer {
public:
    enum Source : int { Mic = 0, System = 1 };

    struct Options {
        double sampleRate = 16000;
        double stallWaitSec = 0.3;
        double alignToleranceSec = 0.1;
    };

    AudioMixer() : AudioMixer(Options{}) {}
    explicit AudioMixer(Options options);

    // A new stream with the microphone alone; counters start again.
    void reset();
    // System audio joins at time `now` (seconds on a monotonic clock).
    void attachSystem(double now);
    // System audio leaves: everything pending is final and goes to `out`.
    void detachSystem(std::vector<float>& out);
    bool systemAttached() const { return systemAttached_; }

    // `n` samples from `src` arrived at `now`; samples that became final go to `out`.
    void push(Source src, const float* data, size_t n, double now, std::vector<float>& out);
    // End of the stream: everything pending goes to `out`.
    void flush(std::vector<float>& out);

    // Samples dropped as already covered, and samples that went out without their
    // partner while both sources were attached.
    uint64_t droppedSamples() const { return dropped_; }
    uint64_t unpairedSamples() const { return unpaired_; }
    size_t pending(Source src) const { return q_[src].size(); }

private:
    struct Queue {
        std::vector<float> buf;
        size_t head = 0;
        double tail = 0;        // arrival time of the newest sample
        double lastArrival = 0; // when the source last delivered (or joined)
        bool stalled = false;   // its partner went out alone for lack of it
        size_t size() const { return buf.size() - head; }
        float at(size_t i) const { return buf[head + i]; }
        void pop(size_t k);
    };

    double timeOf(const Queue& q, size_t i) const;
    void dropCovered(Queue& q, double limit);
    void emitAlone(Queue& q, size_t k, std::vector<float>& out);
    void emitMixed(size_t m, std::vector<float>& out);
    void process(double now, bool final, std::vector<float>& out);

    Options opt_;
    Queue q_[2];
    bool systemAttached_ = false;
    bool anyEmitted_ = false;
    double frontier_ = 0;  // time of the newest sample that went out
    uint64_t dropped_ = 0;
    uint64_t unpaired_ = 0;
};

}  // namespace vesko
