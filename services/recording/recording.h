#pragma once
// One recording's life in one place: the session it goes into, its audio streamed to
// the session's audio.wav while it is captured, the transcript written into the session
// every few seconds, the last save at the stop, and the hand-on to speaker detection.
// A recording that a crash or a kill cut short is recovered at the next start.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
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
#include "services/speakers/diarizer.h"
#include "shell/service.h"

namespace vesko {

// Beside audio.wav while its recording runs: a session holding one at start was cut short.
inline constexpr const char* kRecordingMarker = ".recording";

class RecordingCoordinator {
public:
    using Transcript = std::function<std::vector<TranscriptSegment>()>;

    // diarizer and events may be null. checkpointPeriod: how often the transcript so far
    // is written into the session (when it changed).
    RecordingCoordinator(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions,
                         SessionDiarizer* diarizer, shell::EventSink* events,
                         std::chrono::milliseconds checkpointPeriod = std::chrono::seconds(2));
    // Ends the checkpoints and joins the diarizations. A recording still running stays as a
    // crash would leave it, for the next start to recover.
    ~RecordingCoordinator();
    RecordingCoordinator(const RecordingCoordinator&) = delete;
    RecordingCoordinator& operator=(const RecordingCoordinator&) = delete;

    // Creates the session, starts capture into its audio.wav, and from then on writes
    // transcript() into the session every checkpoint period.
    Result<Session> start(const std::string& language, Transcript transcript);

    struct StopSteps {
        std::function<void()> endLiveTask;  // the live transcription ends; before capture stops
        Transcript finalTranscript;         // after capture stopped: the whole transcript
        bool handOn = true;                 // start speaker detection when the preferences ask
    };
    // Stops the running recording in this order: live task, checkpoints, capture (the file
    // gets its rest and header), the final transcript, the session save, the removal of
    // audio.wav when audio is not to be kept, speaker detection. A failed save or audio
    // write is returned; the samples then stay in audio.wav and the session is recovered
    // at the next start if it could not be saved. nullopt when nothing runs.
    Result<std::optional<Session>> stop(const StopSteps& steps);

    // Recovers every session whose recording was cut short; returns their identifiers.
    std::vector<std::string> recoverInterrupted();

    // Waits for the diarizations in progress.
    void joinDiarizations();

private:
    struct Running {
        Session session;
        std::string audioPath, marker;
    };
    void startCheckpoints(Transcript transcript);
    void stopCheckpoints();
    void checkpointLoop(std::stop_token stop, Transcript transcript);
    Result<void> recoverOne(const std::string& id, const std::string& dir);
    void startAutoDiarize(const std::string& sessionID, std::vector<float> samples);
    void autoDiarize(const std::string& sessionID, const std::vector<float>& samples);
    void emit(const std::string& name, const Json& data);

    PreferencesService& prefs_;
    AudioInput& audio_;
    SessionStore& sessions_;
    SessionDiarizer* diarizer_;
    shell::EventSink* events_;
    std::chrono::milliseconds checkpointPeriod_;

    // Lock order: the caller's (ASRService::controlMu_), then runMu_. Starts and stops
    // are serialised by the caller; runMu_ guards running_ against the checkpoint task.
    std::mutex runMu_;
    std::optional<Running> running_;
    std::jthread checkpoints_;

    struct DiarizationTask {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex diarizationMu_;  // guards diarizations_
    std::list<DiarizationTask> diarizations_;
};

}  // namespace vesko
