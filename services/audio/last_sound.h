#pragma once
// When either source of a recording last delivered a chunk above the silence threshold,
// for the stop after minutes of silence. The capture callbacks feed it, any thread asks;
// lock-free, since a callback must never wait.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vesko {

class LastSound {
public:
    using Clock = std::chrono::steady_clock;

    // A recording starts now: its silence counts from here.
    void start(float threshold, Clock::time_point now = Clock::now()) {
        threshold_.store(threshold, std::memory_order_relaxed);
        at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void feed(float chunkLevel, Clock::time_point now = Clock::now()) {
        if (chunkLevel > threshold_.load(std::memory_order_relaxed)) {
            at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
    }
    Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }

private:
    std::atomic<float> threshold_{0};
    std::atomic<Clock::rep> at_{0};
};

}  // namespace vesko
