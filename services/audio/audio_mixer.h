#pragma once
// Makes one 16000 Hz mono stream out of the microphone and, when it runs, system audio.
//
// Every consumer reads the recording as one stream on one clock: sample count / 16000 is
// the elapsed time. Appending both sources one after the other would double the count,
// so the two are added sample by sample instead:
//
// - Each source's samples have places in the stream. A source that delivers steadily
//   keeps its places by count: its next sample goes right after its last one, however
//   its chunks bunch up in time. So a busy machine, which delays both sources' threads
//   and then hands over their backlogs at once, costs nothing.
// - Where a source's run starts (system audio joining, a source coming back after a
//   stall), its place comes from the arrival time: the newest sample of its chunk goes
//   where the partner's stream stands at that moment. Samples that arrived together are
//   added together.
// - The stream is final up to where both sources have delivered; the sum is clamped to
//   [-1, 1].
// - A source that stays silent for `stallWait` while its partner delivers is stalled:
//   the partner's samples go out with silence as its share, so a stalled source never
//   stops the stream. When it comes back, it starts a new run (above); a backlog it
//   brings for the time already covered is dropped, so the count keeps to the clock.
//
// With the microphone alone, its samples pass through unchanged.
//
// Beside the stream, each source's level per 100 ms of it (source_levels.h), on the
// stream's own clock: frame k covers the stream's samples [1600 k, 1600 (k + 1)).
//
// Not thread-safe: the owner serialises calls (the audio service holds its samples lock).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/audio/source_levels.h"

namespace vesko {

class AudioMixer {
public:
    enum Source : int { Mic = 0, System = 1 };

    struct Options {
        double sampleRate = 16000;
        double stallWaitSec = 0.3;
        // How far a source may run ahead of the wall clock since its run started before
        // its surplus counts as a backlog of past audio.
        double aheadToleranceSec = 0.1;
        // A pause between two chunks of a source longer than this means its thread was
        // held up, not that it is delivering.
        double gapSec = 0.15;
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
    // The level frames completed since the last call; with `end`, also the last one cut short.
    void takeLevels(std::vector<SourceLevel>& out, bool end = false);

    // Samples dropped as late (their place was already final), and samples that went
    // out without their partner while both sources were attached.
    uint64_t droppedSamples() const { return dropped_; }
    uint64_t unpairedSamples() const { return unpaired_; }
    // Samples each source delivered since reset() (system audio: since it joined).
    uint64_t received(Source src) const { return q_[src].received; }
    size_t pending(Source src) const { return q_[src].size(); }

private:
    struct Queue {
        std::vector<float> buf;  // samples for places [end - size(), end)
        size_t head = 0;
        int64_t end = 0;
        bool delivered = false;  // has delivered in the current run
        bool stalled = false;
        double lastArrival = 0;
        double runStart = 0;     // start of its current stretch of steady delivery
        double anchorTime = 0;   // where its run started: time and place
        int64_t anchorEnd = 0;
        uint64_t received = 0;
        size_t size() const { return buf.size() - head; }
        int64_t start() const { return end - static_cast<int64_t>(size()); }
        void pop(size_t k);
    };

    // Where `q` stands in the stream at `now`, counting its silence since it last delivered.
    int64_t placeNow(const Queue& q, double now) const;
    void dropBefore(Queue& q, int64_t place);
    void commit(int64_t upTo, std::vector<float>& out);

    Options opt_;
    Queue q_[2];
    LevelMeter meter_;
    bool systemAttached_ = false;
    int64_t committed_ = 0;  // the stream's length so far
    uint64_t dropped_ = 0;
    uint64_t unpaired_ = 0;
};

}  // namespace vesko
