/*
 * Runs one recording at a time from start to stop and tells the page and a listener about both. A
 * start loads the recognizers, opens the session and its audio file, then begins live
 * transcription; every stop, whether asked for or forced by a file failure, goes through one
 * routine that saves the session and hands it to the background work. controlMu_ is held for the
 * whole of a start or stop, while stateMu_ is held briefly around the state fields, so the state
 * can be read while a stop is still saving.
 */
#include "services/recording/recording_service.h"

#include "core/log.h"
#include "core/record.h"
#include "core/strings.h"
#include "services/audio/audio.h"
#include "services/speech/asr.h"

namespace vesko {
namespace {

// The one table serves both encoding and decoding, so a key changed here changes in both
// directions.
const std::vector<Field<RecordingStatus>>& statusFields() {
    static const std::vector<Field<RecordingStatus>> f = {
        {"recording", &RecordingStatus::Recording},   {"sessionId", &RecordingStatus::SessionID},
        {"startedAt", &RecordingStatus::StartedAt},   {"duration", &RecordingStatus::Duration},
        {"audioLevel", &RecordingStatus::AudioLevel},
    };
    return f;
}

// A session's recording also watches for sound it misses and tells the page.
class AudioServiceInput : public AudioInput {
public:
    AudioServiceInput(AudioService& a, shell::EventSink* events) : a_(a), events_(events) {}
    Result<void> StartRecordingToFile(const std::string& path) override {
        auto r = a_.StartRecordingToFile(path);
        // The watch begins only once capture has started, and not at all without a sink. The
        // callback holds the sink's pointer, so the sink must outlive the watch.
        if (r && events_) a_.startSoundWatch([e = events_](const std::string& n, const Json& d) { e->emit(n, d); });
        return r;
    }
    Result<void> StopRecording() override {
        // Reached also when there was no sink and so no watch was started.
        a_.stopSoundWatch();
        return a_.StopRecording();
    }
    Result<std::vector<float>> ConsumeSamples() override { return a_.ConsumeSamples(); }
    void WaitForSamples(std::stop_token stop, std::chrono::steady_clock::time_point until, size_t atLeast) override {
        a_.WaitForSamples(std::move(stop), until, atLeast);
    }
    Result<std::vector<float>> GetAllSamples() override { return a_.GetAllSamples(); }
    double AudioLevel() override {
        auto st = a_.GetRecordingState();
        return st ? st->AudioLevel : 0;
    }
    std::string SegmentSource(double start, double end) override { return a_.segmentSource(start, end); }

private:
    AudioService& a_;
    shell::EventSink* events_;
};

Json sessionEvent(const std::string& sessionID) { return Json{{"sessionId", sessionID}}; }

}  // namespace

Json toJson(const RecordingStatus& s) { return encodeRecord(s, statusFields()); }

Result<void> fromJson(const Json& j, RecordingStatus& s) { return decodeRecord(j, s, statusFields(), "RecordingStatus"); }

RecordingService::RecordingService(PreferencesService& prefs, AudioService& audio, SessionStore& sessions,
                                   ASRService& asr, Parts parts)
    : RecordingService(prefs, std::make_unique<AudioServiceInput>(audio, parts.events), nullptr, sessions, asr,
                       std::move(parts)) {
    audioService_ = &audio;
    // The callback captures this, so the destructor takes it back before anything else.
    audio.onRecordingFileFailed([this](const Error& why) { stopForFileFailure(why); });
}

RecordingService::RecordingService(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions,
                                   ASRService& asr, Parts parts)
    : RecordingService(prefs, nullptr, &audio, sessions, asr, std::move(parts)) {}

// Both public constructors end here with exactly one of owned and audio set. audio_ is bound by
// looking at ownedAudio_, and live_ and files_ take audio_ in turn, so the members must be
// declared in that order: initialisation follows the declarations, not this list.
RecordingService::RecordingService(PreferencesService& prefs, std::unique_ptr<AudioInput> owned, AudioInput* audio,
                                   SessionStore& sessions, ASRService& asr, Parts parts)
    : ownedAudio_(std::move(owned)),
      prefs_(prefs),
      audio_(ownedAudio_ ? *ownedAudio_ : *audio),
      asr_(asr),
      events_(parts.events),
      generation_(sessions, std::move(parts.generate), parts.events),
      live_(audio_, parts.events),
      files_(prefs, audio_, sessions, parts.checkpointPeriod),
      afterStop_(prefs, sessions, parts.diarizer, &generation_, parts.events) {}

// The file failure callback is removed first, so that no new diskStop_ thread appears. That thread
// takes controlMu_, so it is joined before controlMu_ is locked here; the other way round both
// would wait forever. A recording still running is not saved at this point: ServiceShutdown does
// that through Stop.
RecordingService::~RecordingService() {
    if (audioService_) audioService_->onRecordingFileFailed(nullptr);
    std::jthread diskStop;
    {
        std::lock_guard g(diskStopMu_);
        diskStop = std::move(diskStop_);
    }
    if (diskStop.joinable()) diskStop.join();
    afterStop_.cancel();
    std::lock_guard control(controlMu_);
    live_.endTask();
    bool wasRecording;
    {
        std::unique_lock lock(stateMu_);
        wasRecording = recording_;
        recording_ = false;
    }
    // Pairs with the acquireLive of a Start that no stop has followed.
    if (wasRecording) asr_.releaseLive();
}

void RecordingService::bindMethods(shell::Binder& b) {
    b.method("Start", this, &RecordingService::Start);
    b.method("Stop", this, &RecordingService::Stop);
    b.method("GetState", this, &RecordingService::GetState);
    b.method("GetTranscript", this, &RecordingService::GetTranscript);
    b.method("Regenerate", this, &RecordingService::Regenerate);
}

Result<void> RecordingService::ServiceStartup(std::stop_token) {
    // Recovery works in the background so that startup does not wait for it; Start and
    // ServiceShutdown join it.
    recovery_ = std::jthread([this] { files_.recoverInterrupted(); });
    VLOGT(Recording, "Service started");
    return {};
}

Result<void> RecordingService::ServiceShutdown() {
    // Set before Stop, which then neither reads the samples back nor starts background work that
    // the exit would cut off.
    shuttingDown_ = true;
    {
        // Stop locks controlMu_ itself, so this lock ends with the block.
        std::lock_guard control(controlMu_);
        if (recovery_.joinable()) recovery_.join();
    }
    if (auto r = Stop(); !r) VLOGT(Recording, "Warning: %s", r.error().message.c_str());
    afterStop_.cancel();
    afterStop_.join();
    VLOGT(Recording, "Service stopped");
    return {};
}

void RecordingService::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

// Called with controlMu_ held and stateMu_ free: a listener may read the state, but must not call
// Start or Stop, which would wait for the lock its own caller holds.
void RecordingService::notify(bool recording) {
    if (listener_) listener_(recording);
}

// --- start and stop

Result<std::string> RecordingService::Start(std::string language) {
    VLOGT(ASR, "StartTranscription called (language=%s)", language.c_str());
    std::lock_guard control(controlMu_);
    // Recovery takes any session with a marker for one cut short. Were it still running, it could
    // find the new session's marker and repair a file that is being written.
    if (recovery_.joinable()) recovery_.join();
    if (isRecording()) {
        VLOGT(ASR, "StartTranscription rejected: already transcribing");
        return fail("already transcribing");
    }
    VLOGT(ASR, "Ensuring recognizer is loaded...");
    // From here each way out needs one releaseLive: the failure path below, the stop, or the
    // destructor.
    auto recognizers = asr_.acquireLive(language);
    if (!recognizers) {
        VLOGT(ASR, "Failed to load recognizer: %s", recognizers.error().message.c_str());
        return failWrap("failed to load ASR model", recognizers.error());
    }
    live_.clear();  // the checkpoints must not see the last recording's segments
    auto session = files_.start(language, [this] { return live_.segments(); });
    if (!session) {
        asr_.releaseLive();
        return std::unexpected(session.error());
    }
    live_.start(std::move(*recognizers));
    {
        // All four change under one lock, so GetState never pairs a running recording with the
        // last one's identifier or start time.
        std::unique_lock lock(stateMu_);
        recording_ = true;
        sessionID_ = session->ID;
        startedAt_ = session->CreatedAt;
        startedClock_ = std::chrono::steady_clock::now();
    }
    VLOGT(ASR, "Transcription started, session: %s", session->ID.c_str());
    // Sent after the state is set, so a page that asks GetState on this event finds the recording
    // running.
    emit("recording:started", sessionEvent(session->ID));
    notify(true);
    return session->ID;
}

Result<std::optional<Session>> RecordingService::Stop() {
    VLOGT(ASR, "StopTranscription called");
    std::lock_guard control(controlMu_);
    return stopLocked();
}

void RecordingService::stopForFileFailure(const Error& why) {
    // The session is noted before the thread starts. If A's file fails, and A is stopped and B
    // started before the thread gets controlMu_, stopBecause compares A with B and leaves B
    // running.
    std::string sessionID = recordingSessionID();
    std::lock_guard g(diskStopMu_);
    if (diskStop_.joinable()) diskStop_.join();  // an earlier recording's, long done
    // A thread of its own lets the audio service's callback return without waiting for a stop that
    // calls back into that same service.
    diskStop_ = std::jthread([this, sessionID, reason = why.message] { stopBecause(sessionID, Json{{"error", reason}}); });
}

void RecordingService::stopFor(const std::string& sessionID, const std::string& reason) {
    stopBecause(sessionID, Json{{"reason", reason}});
}

// told is an object whose values must be strings: they are logged here and copied into the stopped
// event. The result is dropped because stopLocked has already logged a failure.
void RecordingService::stopBecause(const std::string& sessionID, const Json& told) {
    std::lock_guard control(controlMu_);
    if (!isRecording() || recordingSessionID() != sessionID) return;
    for (const auto& [key, why] : told.items()) {
        VLOGT(ASR, "%s (session %s)", why.get<std::string>().c_str(), sessionID.c_str());
    }
    (void)stopLocked(told);
}

// The caller holds controlMu_. recording_ goes false at once, but sessionID_ stays until the files
// are finished, so recordingSessionID still names the session being saved.
Result<std::optional<Session>> RecordingService::stopLocked(const Json& told) {
    std::string sessionID;
    {
        std::unique_lock lock(stateMu_);
        if (!recording_) {
            lock.unlock();
            VLOGT(ASR, "StopTranscription: not transcribing, ignoring");
            // Stopping when nothing runs is no error, which lets ServiceShutdown call Stop
            // unconditionally.
            return std::optional<Session>();
        }
        sessionID = sessionID_;
        recording_ = false;
    }
    size_t segmentCount = live_.segmentCount();
    RecordingCoordinator::StopSteps steps;
    // The task ends before anything else touches the detector and the recognizer.
    steps.endLiveTask = [&] {
        live_.endTask();
        VLOGT(ASR, "Stopping transcription for session %s (%zu segments so far)", sessionID.c_str(), segmentCount);
    };
    steps.finalTranscript = [&] {
        VLOGT(ASR, "Flushing pending VAD speech...");
        return live_.finish();
    };
    // Nothing would be left to wait for speakers or a title when the program is ending.
    steps.wantSamples = !shuttingDown_ && afterStop_.wantsSamples();
    // The steps capture locals by reference, which holds because they run inside this call.
    auto stopped = files_.stop(steps);
    live_.finish();  // when the files had no recording to stop; a no-op after the steps ran
    // Comes after the last finish, which may still have speech to transcribe.
    asr_.releaseLive();
    {
        std::unique_lock lock(stateMu_);
        sessionID_.clear();
    }
    Json stoppedEvent = sessionEvent(sessionID);
    // With told {"error": "disk full"} the page gets both sessionId and error in one event.
    for (const auto& [key, why] : told.items()) stoppedEvent[key] = why;
    // Event and listener come before the error check, so a failed save still ends the recording
    // for everyone who follows it.
    emit("recording:stopped", stoppedEvent);
    notify(false);
    if (!stopped) {
        VLOGT(ASR, "Transcription stopped with an error, session: %s: %s", sessionID.c_str(),
             stopped.error().message.c_str());
        return std::unexpected(stopped.error());
    }
    if (!*stopped) return std::optional<Session>();
    Session session = std::move((*stopped)->session);
    if (shuttingDown_) {
        VLOGT(ASR, "Shutting down: auto-diarization not started for session %s", sessionID.c_str());
    } else {
        // The session is already saved under this identifier. Empty samples skip speaker detection
        // only.
        afterStop_.start(sessionID, std::move((*stopped)->samples));
    }
    size_t n = session.Segments ? session.Segments->size() : 0;
    VLOGT(ASR, "Transcription stopped, session: %s, segments: %zu", sessionID.c_str(), n);
    return std::optional<Session>(std::move(session));
}

// --- state

Result<RecordingStatus> RecordingService::GetState() const {
    RecordingStatus st;
    {
        std::shared_lock lock(stateMu_);
        st.Recording = recording_;
        if (recording_) {
            st.SessionID = sessionID_;
            st.StartedAt = formatRFC3339(startedAt_);
            // Measured on the steady clock, so a change of the system time does not make the shown
            // duration jump.
            st.Duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedClock_).count();
        }
    }
    // Asked after stateMu_ is released, so a slow answer from the input delays no start or stop.
    if (st.Recording) st.AudioLevel = audio_.AudioLevel();
    return st;
}

// After a stop this still gives the last recording's segments, until the next Start clears them.
Result<std::vector<TranscriptSegment>> RecordingService::GetTranscript() const { return live_.segments(); }

std::string RecordingService::recordingSessionID() const {
    std::shared_lock lock(stateMu_);
    return sessionID_;
}

bool RecordingService::isRecording() const {
    std::shared_lock lock(stateMu_);
    return recording_;
}

Result<void> RecordingService::startTranscription(const std::string& language) {
    auto r = Start(language);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> RecordingService::stopTranscription() {
    auto r = Stop();
    if (!r) return std::unexpected(r.error());
    return {};
}

// --- generation

Result<Session> RecordingService::Regenerate(std::string sessionID) {
    // The identifier comes from the page and names a session's folder, so anything but a single
    // path element is answered as an unknown session.
    if (!isPathElement(sessionID)) return fail("session not found: " + sessionID);
    // Runs on the caller's thread without controlMu_, so a recording can start or stop meanwhile.
    return generation_.generate(sessionID, GenerationParts{});
}

void RecordingService::generateAfterImport(const std::string& sessionID) {
    if (shuttingDown_) return;
    // No samples are passed, so an imported session gets the later steps without speaker
    // detection.
    afterStop_.start(sessionID, {});
}

}  // namespace vesko
