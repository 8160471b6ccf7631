// AudioService's part in the warnings about sound a recording misses: the watch's probes
// and the move of system audio to the output where the sound is.
#include "core/log.h"
#include "core/strings.h"
#include "services/audio/audio.h"

namespace vesko {

void AudioService::startSoundWatch(SoundWatch::Emit emit) {
    std::lock_guard w(watchMu_);
    watch_.reset();
    micSilence_.reset();
    SoundWatch::Probe probe;
    probe.recordedSource = [this] { return systemAudioSource(); };
    probe.microphoneSilent = [this] { return micSilence_.silent(); };
    watch_ = std::make_unique<SoundWatch>(std::move(probe), std::move(emit));
}

void AudioService::stopSoundWatch() {
    std::lock_guard w(watchMu_);
    watch_.reset();
}

std::string AudioService::systemAudioSource() {
    std::shared_lock lock(mu_);
    return loopbackDevice_ ? loopbackDevice_->sourceName() : std::string();
}

// The shared side of mu_ is enough: a stop waits for the move, and the device's own
// main-loop lock orders the move against its data callback.
Result<void> AudioService::MoveSystemAudio(std::string output) {
    std::shared_lock lock(mu_);
    if (!loopbackDevice_ || !loopbackCtx_) return fail("system audio is not being recorded");
    auto outputs = loopbackCtx_->outputs();
    if (!outputs) return failWrap("failed to list the outputs", outputs.error());
    auto it = std::find_if(outputs->begin(), outputs->end(), [&](const capture::OutputInfo& o) {
        return o.description == output || o.name == output;
    });
    if (it == outputs->end()) return fail("no output named " + quote(output));
    if (auto r = loopbackDevice_->moveTo(it->monitorSource); !r) {
        return failWrap("failed to move system audio capture", r.error());
    }
    VLOGT(Audio, "System audio capture moved to %s", it->monitorSource.c_str());
    return {};
}

}  // namespace vesko
