#pragma once
// A recording's files: the session it goes into, its audio streamed to the session's
// audio.wav while it is captured, the transcript written into the session every few
// seconds, and the last save at the stop. A recording that a crash or a kill cut short
// is recovered at the next start. RecordingService drives it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "services/preferences/preferences.h"
#include "services/recording/audio_input.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"
#include "shell/service.h"

namespace vesko {

// Beside audio.wav while its recording runs: a session holding one at start was cut short.
inline constexpr const char* kRecordingMarker = ".recording";

class RecordingCoordinator {
public:
    using Transcript = std::function<std::vector<TranscriptSegment>()>;

    // checkpointPeriod: how often the transcript so far is written into the session (when
    // it changed).
    RecordingCoordinator(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions,
                         std::chrono::milliseconds checkpointPeriod = std::chrono::seconds(2));
    // Ends the checkpoints. A recording still running stays as a crash would leave it, for
    // the next start to recover.
    ~RecordingCoordinator();
    RecordingCoordinator(const RecordingCoordinator&) = delete;
    RecordingCoordinator& operator=(const RecordingCoordinator&) = delete;

    // Creates the session, starts capture into its audio.wav, and from then on writes
    // transcript() into the session every checkpoint period.
    Result<Session> start(const std::string& language, Transcript transcript);

    struct StopSteps {
        std::function<void()> endLiveTask;  // the live transcription ends; before capture stops
        Transcript finalTranscript;         // after capture stopped: the whole transcript
        bool wantSamples = false;           // read the recording back for speaker detection
    };
    struct Stopped {
        Session session;
        // The whole recording when wantSamples asked and audio was recorded; read back
        // before an audio.wav that is not to be kept goes.
        std::vector<float> samples;
    };
    // Stops the running recording in this order: live task, checkpoints, capture (the file
    // gets its rest and header), the final transcript, the session save, the removal of
    // audio.wav when audio is not to be kept. A failed save or audio write is returned;
    // the samples then stay in audio.wav and the session is recovered at the next start if
    // it could not be saved. nullopt when nothing runs.
    Result<std::optional<Stopped>> stop(const StopSteps& steps);

    // Recovers every session whose recording was cut short; returns their identifiers.
    std::vector<std::string> recoverInterrupted();

private:
    struct Running {
        Session session;
        std::string audioPath, marker;
    };
    void startCheckpoints(Transcript transcript);
    void stopCheckpoints();
    void checkpointLoop(std::stop_token stop, Transcript transcript);
    Result<void> recoverOne(const std::string& id, const std::string& dir);

    PreferencesService& prefs_;
    AudioInput& audio_;
    SessionStore& sessions_;
    std::chrono::milliseconds checkpointPeriod_;

    // Lock order: the caller's (RecordingService::controlMu_), then runMu_. Starts and stops
    // are serialised by the caller; runMu_ guards running_ against the checkpoint task.
    std::mutex runMu_;
    std::optional<Running> running_;
    std::jthread checkpoints_;

};

}  // namespace vesko
