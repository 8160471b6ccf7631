#pragma once
// The one owner of a recording, from its start to the end of its after-stop work. The
// Record view's button, the global shortcut and the tray all start and stop recordings
// here, so every one of them sees the same recording and every recording gets its
// speakers, title, summary and tags.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/rfc3339.h"
#include "services/preferences/preferences.h"
#include "services/recording/after_stop.h"
#include "services/recording/audio_input.h"
#include "services/recording/recording.h"
#include "services/recording/session_generation.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"
#include "services/speakers/diarizer.h"
#include "services/speech/live_transcriber.h"
#include "services/toggles/toggles.h"
#include "shell/service.h"

namespace vesko {

class ASRService;
class AudioService;

// What the Record view shows of the back end at any moment.
struct RecordingStatus {
    bool Recording = false;
    std::string SessionID;  // "" when none
    std::string StartedAt;  // RFC 3339; "" when none
    double Duration = 0;    // seconds
    double AudioLevel = 0;  // 0 to 1
};
Json toJson(const RecordingStatus& s);
Result<void> fromJson(const Json& j, RecordingStatus& s);

class RecordingService : public shell::Service, public RecordingControl {
public:
    struct Parts {
        SessionDiarizer* diarizer = nullptr;  // null: no speaker detection after a stop
        CombinedGenerator generate;           // empty: no title, summary and tags
        shell::EventSink* events = nullptr;
        std::chrono::milliseconds checkpointPeriod = std::chrono::seconds(2);
    };
    RecordingService(PreferencesService& prefs, AudioService& audio, SessionStore& sessions, ASRService& asr,
                     Parts parts);
    // The same over the capture seam (tests feed scripted audio).
    RecordingService(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions, ASRService& asr,
                     Parts parts);
    // Ends a recording that still runs without saving it (the next start recovers it), and
    // joins every task.
    ~RecordingService() override;

    std::string serviceName() const override { return "RecordingService"; }
    void bindMethods(shell::Binder& b) override;
    // Recovers the recordings a crash cut short.
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Stops a running recording and saves it; no after-stop work starts any more.
    Result<void> ServiceShutdown() override;

    // Starts and stops run one at a time: a second start waits for the first and then
    // finds it running; a stop during a start waits for the start and then stops it.
    Result<std::string> Start(std::string language);
    // nullopt when nothing runs. Returns once the session is saved; speakers, title,
    // summary and tags follow in the background.
    Result<std::optional<Session>> Stop();
    Result<RecordingStatus> GetState() const;
    // The running recording's segments so far; after a stop the last recording's.
    Result<std::vector<TranscriptSegment>> GetTranscript() const;
    // Title, summary and tags of a stored session asked for again, all three.
    Result<Session> Regenerate(std::string sessionID);

    // Title, summary and tags of an imported session, as after a recording; in the
    // background.
    void generateAfterImport(const std::string& sessionID);
    // Waits for the after-stop work under way (tests).
    void waitForAfterStopWork() { afterStop_.join(); }
    // The session being recorded, or still being saved by a stop; "" when none.
    std::string recordingSessionID() const;
    bool isRecording() const;
    // Stops sessionID's recording if it still runs, the user not having asked:
    // "recording:stopped" carries why as "reason". Takes controlMu_; call it from a
    // thread that no start or stop waits for.
    void stopFor(const std::string& sessionID, const std::string& reason);
    // Told true at each start and false at each stop, on the thread that made it.
    // Set once, before ServiceStartup.
    void setStateListener(std::function<void(bool recording)> listener) { listener_ = std::move(listener); }

    // RecordingControl, for the shortcut's and the tray's toggle.
    bool isTranscribing() override { return isRecording(); }
    Result<void> startTranscription(const std::string& language) override;
    Result<void> stopTranscription() override;

private:
    // audio: the seam when owned is null.
    RecordingService(PreferencesService& prefs, std::unique_ptr<AudioInput> owned, AudioInput* audio,
                     SessionStore& sessions, ASRService& asr, Parts parts);
    // Stop's work. Call with controlMu_ held. The members of `told` go with
    // "recording:stopped" ("error" or "reason": why the owner stopped by itself).
    Result<std::optional<Session>> stopLocked(const Json& told = Json::object());
    // From the audio's file task: stops the recording on a thread of its own, since the
    // stop waits for that task. Takes diskStopMu_ only.
    void stopForFileFailure(const Error& why);
    // Stops sessionID's recording, if it still runs, telling the page `told`. Takes controlMu_.
    void stopBecause(const std::string& sessionID, const Json& told);
    void emit(const std::string& name, const Json& data);
    void notify(bool recording);

    std::unique_ptr<AudioInput> ownedAudio_;  // set by the constructor over AudioService
    AudioService* audioService_ = nullptr;  // the same, to detach the file-failure handler
    PreferencesService& prefs_;
    AudioInput& audio_;
    ASRService& asr_;
    shell::EventSink* events_;
    std::function<void(bool)> listener_;
    std::atomic<bool> shuttingDown_{false};

    SessionGeneration generation_;
    LiveTranscriber live_;
    RecordingCoordinator files_;
    AfterStopWork afterStop_;

    // Lock order: controlMu_, then the coordinator's runMu_, then stateMu_. The speech
    // service's locks are taken by it, never with stateMu_ held.
    // Serialises starts and stops; held across each, so a start's check and claim are one step.
    std::mutex controlMu_;
    mutable std::shared_mutex stateMu_;  // guards the fields below
    bool recording_ = false;
    std::string sessionID_;  // kept until the stop has saved the session
    Timestamp startedAt_{};
    std::chrono::steady_clock::time_point startedClock_{};

    std::mutex diskStopMu_;  // guards diskStop_; taken alone
    std::jthread diskStop_;

    // Recordings cut short are recovered beside the start, not before the window: with
    // years of sessions the look through them takes a while. A start waits for it (under
    // controlMu_), so that no live recording is taken for one cut short.
    std::jthread recovery_;
};

}  // namespace vesko
