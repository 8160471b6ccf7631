#pragma once
// Looks at the sound server twice a second while a recording runs and tells the warnings
// of sound_warnings.h as events. It keeps a connection of its own, so its questions never
// wait behind the recording's streams.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/json.h"
#include "services/audio/audio_capture.h"
#include "services/audio/sound_warnings.h"

namespace vesko {

class SoundWatch {
public:
    struct Probe {
        // The source system audio is recorded from; "" when it is not recorded.
        std::function<std::string()> recordedSource;
        std::function<bool()> microphoneSilent;
    };
    using Emit = std::function<void(const std::string& name, const Json& data)>;

    SoundWatch(Probe probe, Emit emit, std::chrono::milliseconds period = std::chrono::milliseconds(500));
    // Ends the watch and clears what it raised. The probe is not asked any more once this
    // returns, so call it without holding a lock that the probe takes.
    ~SoundWatch();
    SoundWatch(const SoundWatch&) = delete;
    SoundWatch& operator=(const SoundWatch&) = delete;

private:
    void run(std::stop_token stop);
    // What the server shows now; nothing when it cannot be asked.
    std::optional<soundwarn::Look> look(capture::Context& ctx);
    void tell(const std::vector<soundwarn::Event>& events);

    Probe probe_;
    Emit emit_;
    std::chrono::milliseconds period_;
    soundwarn::Decision decision_;  // the task's own until it is joined
    std::jthread task_;
};

// The outputs where a program other than process `ownPid` plays (not paused; the server's
// own filters are no program), each once, in the server's order of outputs.
std::vector<soundwarn::Output> playingOutputs(const std::vector<capture::OutputInfo>& outputs,
                                              const std::vector<capture::PlaybackInfo>& streams,
                                              const std::string& ownPid);

}  // namespace vesko
