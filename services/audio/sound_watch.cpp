/*
 * Runs a background task that asks the sound server and the probe for the current state, passes it
 * to the decision and emits the resulting events. A failed question drops the connection, and the
 * next round opens a new one. The decision is used without a lock: the task has it while running,
 * and the destructor takes over after the join.
 */
#include "services/audio/sound_watch.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace vesko {

std::vector<soundwarn::Output> playingOutputs(const std::vector<capture::OutputInfo>& outputs,
                                              const std::vector<capture::PlaybackInfo>& streams,
                                              const std::string& ownPid) {
    std::vector<soundwarn::Output> out;
    for (const auto& o : outputs) {
        bool plays = std::any_of(streams.begin(), streams.end(), [&](const capture::PlaybackInfo& s) {
            // A stream that names no process counts as another program; only a known match with
            // ownPid is left out.
            return s.output == o.index && !s.paused && s.ofClient && (s.processId.empty() || s.processId != ownPid);
        });
        if (plays) out.push_back({o.name, o.description});
    }
    return out;
}

SoundWatch::SoundWatch(Probe probe, Emit emit, std::chrono::milliseconds period)
    : probe_(std::move(probe)), emit_(std::move(emit)), period_(period) {
    // Started in the body, once the members that run uses are initialised.
    task_ = std::jthread([this](std::stop_token st) { run(st); });
}

SoundWatch::~SoundWatch() {
    // The stop request also wakes the task from its wait, so the join need not sit out the period.
    // Only after the join may this thread use decision_, and the final clearing events are emitted
    // from here.
    task_.request_stop();
    task_.join();
    tell(decision_.end());
}

void SoundWatch::run(std::stop_token stop) {
    std::unique_ptr<capture::Context> ctx;
    bool toldUnreachable = false;
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        if (!ctx) {
            auto opened = capture::Context::open();
            if (opened) ctx = std::move(*opened);
            // Logged once per watch, though opening is tried again every period.
            if (!opened && !toldUnreachable) {
                VLOGT(Audio, "Warning: cannot watch the sound server: %s", opened.error().message.c_str());
                toldUnreachable = true;
            }
        }
        std::optional<soundwarn::Look> seen;
        if (ctx) seen = look(*ctx);
        if (seen) {
            tell(decision_.update(std::chrono::steady_clock::now(), *seen));
        } else {
            // Without a look the decision is not updated: a raised warning stays raised, and a
            // pair already waiting keeps its start time.
            ctx.reset();  // asked again through a new connection next time
        }
        std::unique_lock l(m);
        // The predicate is never true, so the wait ends only by the period running out or by the
        // stop request. The mutex guards no data; the wait merely requires one.
        cv.wait_for(l, stop, period_, [] { return false; });
    }
}

std::optional<soundwarn::Look> SoundWatch::look(capture::Context& ctx) {
    soundwarn::Look seen;
    seen.microphoneSilent = probe_.microphoneSilent && probe_.microphoneSilent();
    std::string source = probe_.recordedSource ? probe_.recordedSource() : std::string();
    // With recorded left empty the decision ends any warning about another output, and the server
    // is not asked at all.
    if (source.empty()) return seen;
    auto outputs = ctx.outputs();
    if (!outputs) return std::nullopt;
    auto recorded = std::find_if(outputs->begin(), outputs->end(),
                                 [&](const capture::OutputInfo& o) { return o.monitorSource == source; });
    // A source that monitors no output (a microphone chosen as system audio): nothing to compare.
    if (recorded == outputs->end()) return seen;
    auto streams = ctx.playbackStreams();
    // Returning the partly filled look would read as "nothing plays elsewhere" and clear a
    // warning, so a failed question gives no look.
    if (!streams) return std::nullopt;
    seen.recorded = soundwarn::Output{recorded->name, recorded->description};
    seen.playing = playingOutputs(*outputs, *streams, std::to_string(getpid()));
    return seen;
}

void SoundWatch::tell(const std::vector<soundwarn::Event>& events) {
    for (const auto& e : events) {
        VLOGT(Audio, "%s %s", e.name.c_str(), e.data.dump().c_str());
        if (emit_) emit_(e.name, e.data);
    }
}

}  // namespace vesko
