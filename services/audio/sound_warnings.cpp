/*
 * Turns repeated looks at the sound state into events only when a warning begins or ends. The
 * capture side counts zero samples in an atomic, while Decision remembers between calls what is
 * raised and since when. It takes the time as an argument and has no lock, so its calls must not
 * overlap.
 */
#include "services/audio/sound_warnings.h"

#include <algorithm>

namespace vesko::soundwarn {
namespace {

Event cleared(const char* kind) { return {kClearedEvent, Json{{"kind", kind}}}; }

}  // namespace

void SilenceRun::feed(const float* samples, size_t n) {
    if (n == 0) return;
    // One nonzero sample anywhere in the chunk ends the run, and zeros after it in the same chunk
    // are not counted. Negative zero compares equal to 0 and counts as silence.
    if (std::all_of(samples, samples + n, [](float s) { return s == 0.0f; })) {
        run_.fetch_add(n, std::memory_order_relaxed);
    } else {
        run_.store(0, std::memory_order_relaxed);
    }
}

std::vector<Event> Decision::update(Clock::time_point now, const Look& look) {
    std::vector<Event> out;
    updateElsewhere(now, look, out);
    updateSilence(look.microphoneSilent, out);
    return out;
}

std::vector<Event> Decision::end() {
    std::vector<Event> out;
    // An empty Look has no recorded output, so any pair is dropped and its warning cleared; the
    // zero time is never compared.
    updateElsewhere({}, Look{}, out);
    updateSilence(false, out);
    return out;
}

void Decision::updateElsewhere(Clock::time_point now, const Look& look, std::vector<Event>& out) {
    std::vector<Output> others;
    if (look.recorded) {
        for (const auto& o : look.playing) {
            if (o.name != look.recorded->name) others.push_back(o);
        }
    }
    // The remembered output is searched among all the others, so a second program starting
    // elsewhere does not restart the wait. Equality covers the description as well as the name.
    bool sameCause = elsewhere_ && look.recorded && *look.recorded == recorded_ &&
                     std::find(others.begin(), others.end(), *elsewhere_) != others.end();
    if (!sameCause) {
        // The sound stopped, or either side changed output: a new pair waits its 5 s anew.
        if (elsewhereRaised_) out.push_back(cleared(kElsewhere));
        elsewhereRaised_ = false;
        elsewhere_.reset();
        if (!others.empty()) {
            elsewhere_ = others.front();
            // Safe to dereference: others is filled only when look.recorded is set.
            recorded_ = *look.recorded;
            since_ = now;
        }
    }
    // A pair first seen in this call has waited 0 s, so raising it takes a later look at least 5 s
    // on.
    if (elsewhere_ && !elsewhereRaised_ && now - since_ >= kElsewhereAfter) {
        elsewhereRaised_ = true;
        out.push_back({kWarningEvent, Json{{"kind", kElsewhere},
                                           {"recording", recorded_.description},
                                           {"playing", elsewhere_->description}}});
    }
}

void Decision::updateSilence(bool silent, std::vector<Event>& out) {
    if (silent == silenceRaised_) return;
    silenceRaised_ = silent;
    out.push_back(silent ? Event{kWarningEvent, Json{{"kind", kMicrophoneSilent}}} : cleared(kMicrophoneSilent));
}

}  // namespace vesko::soundwarn
