#pragma once
// Speech recognition with sherpa-onnx: loading the recognizers and the voice activity
// detector, the live transcription of a recording into a session, and batch transcription.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "services/preferences/preferences.h"
#include "services/recording/recording.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"
#include "services/speech/partial_text.h"
#include "services/speakers/diarizer.h"
#include "services/toggles/toggles.h"
#include "shell/service.h"

// The native library's types, opaque here; only asr.cpp sees their definitions.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxVadModelConfig;

namespace vesko {

template <class C>
class NativeConfig;  // services/speech/asr_config.h
using VadConfig = NativeConfig<SherpaOnnxVadModelConfig>;

// What the recognizer loader needs of the model store.
class ModelSource {
public:
    virtual ~ModelSource() = default;
    virtual bool IsModelInstalled(const std::string& id) = 0;
    // Fetches the voice-activity model when its file is missing.
    virtual Result<void> EnsureVADModel() = 0;
    // The registry's ExtractedDir for id; nullopt when the registry does not know id.
    virtual std::optional<std::string> registryExtractedDir(const std::string& id) = 0;
    // Where the model's download went: <models dir>/<id>.
    virtual std::string GetModelPath(const std::string& id) = 0;
};

using OfflineRecognizerHandle = std::shared_ptr<const SherpaOnnxOfflineRecognizer>;
using OnlineRecognizerHandle = std::shared_ptr<const SherpaOnnxOnlineRecognizer>;
using VadHandle = std::shared_ptr<const SherpaOnnxVoiceActivityDetector>;

// One stream of the streaming recognizer: the native calls the live loop makes on it.
// Tests put a scripted one in its place.
class OnlineDecoder {
public:
    virtual ~OnlineDecoder() = default;
    virtual void acceptWaveform(const float* samples, size_t n) = 0;
    virtual bool isReady() = 0;
    virtual void decode() = 0;
    virtual bool isEndpoint() = 0;
    // The text of the utterance so far.
    virtual std::string text() = 0;
    virtual void reset() = 0;
};
using OnlineDecoderFactory = std::function<std::unique_ptr<OnlineDecoder>(const OnlineRecognizerHandle&)>;
// A sherpa-onnx stream of recognizer; it keeps the recognizer alive while it lives.
std::unique_ptr<OnlineDecoder> makeSherpaOnlineDecoder(const OnlineRecognizerHandle& recognizer);

class AudioService;
class ModelManager;

class ASRService : public shell::Service, public RecordingControl {
public:
    // models may be null (no model store): loading then fails. diarizer may be null: no
    // speaker detection after a recording. events may be null (no events).
    ASRService(PreferencesService& prefs, AudioService& audio, SessionStore& sessions, ModelManager* models,
               SessionDiarizer* diarizer, shell::EventSink* events);
    // The same over the seams. libraryVersion is what the linked sherpa-onnx reports
    // (unset: ask the library); tests pass another to see the refusal.
    ASRService(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions, ModelSource* models,
               SessionDiarizer* diarizer, shell::EventSink* events,
               std::optional<std::string> libraryVersion = std::nullopt);
    // Ends a transcription that still runs without saving it, and joins every task.
    ~ASRService() override;

    std::string serviceName() const override { return "ASRService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Stops a running transcription (its session is saved; no diarization is started
    // for it), waits for diarizations in progress, frees the native objects.
    Result<void> ServiceShutdown() override;

    // Starts and stops run one at a time: a second start waits for the first and then
    // finds it running; a stop during a start waits for the start and then stops it.
    Result<std::string> StartTranscription(std::string language);
    // nullopt when no transcription runs. Returns once the session is saved; speakers
    // arrive later through the diarization events.
    Result<std::optional<Session>> StopTranscription();
    Result<std::vector<TranscriptSegment>> GetTranscript() const;
    Result<bool> IsTranscribing() const;
    // The session being recorded, or still being saved by a stop; "" when none.
    std::string recordingSessionID() const;

    // Whole recording at once, with a detector of its own, in the preferred model and in
    // language (or the preferred one when language is "auto" or empty). During a live
    // transcription it shares that recognizer, or fails rather than switch its kind.
    Result<std::vector<TranscriptSegment>> TranscribeAudio(std::vector<float> samples, std::string language);

    // RecordingControl, for the recording toggle.
    bool isTranscribing() override;
    Result<void> startTranscription(const std::string& language) override;
    Result<void> stopTranscription() override;

private:
    // Tests reach the internal steps below through it (tests/unit/asr_probe.h).
    friend class ASRServiceProbe;

    // Loads the preferred model in the chosen language (chosenLanguage) unless that very
    // model and language are loaded, freeing what was loaded before. Never under a live
    // transcription. Takes loadMu_ for the whole load and mu_ only to read and publish handles.
    Result<void> ensureRecognizerLoaded(const std::string& language = "");
    // A fresh detector whose sample clock starts at zero. Builds it with no lock held,
    // then swaps it in under mu_. Only while no transcription task runs.
    void resetVAD();
    // Drops the service's references. Holds mu_ for writing. An object still in use by
    // a decode on another thread is freed when that decode lets go of it.
    void destroyRecognizers();

    // The detector configuration from the current preferences.
    std::unique_ptr<VadConfig> vadConfigFromPreferences() const;

    struct Loaded {
        bool offline = false, online = false, vad = false;
        std::string modelID, language;  // of the loaded recognizer
    };
    Loaded loaded() const;

    // Replaces the sherpa-onnx online streams of the streaming path. Call before a start.
    void setOnlineDecoderFactory(OnlineDecoderFactory factory);


    ASRService(PreferencesService& prefs, std::unique_ptr<AudioInput> audio, SessionStore& sessions,
               std::unique_ptr<ModelSource> models, SessionDiarizer* diarizer, shell::EventSink* events);

    // The streaming path's state for one transcription; lives in the transcription task.
    struct StreamingState {
        OnlineDecoderFactory makeDecoder;
        std::unique_ptr<OnlineDecoder> decoder;
        const SherpaOnnxOnlineRecognizer* recognizer = nullptr;  // the one decoder belongs to
        uint64_t utteranceStart = 0;  // sample offset where the current utterance began
    };

    // ensureRecognizerLoaded's work. Call with loadMu_ held and mu_ not held.
    Result<void> loadRecognizerLocked(const std::string& requestedLanguage);
    Result<void> loadOfflineRecognizer(const std::string& modelRoot, const std::string& modelID,
                                       const std::string& language);
    Result<void> loadStreamingRecognizer(const std::string& modelRoot, const std::string& modelID);
    // Checks the model file first; null on failure (logged).
    VadHandle createDetector(float bufferSeconds) const;

    // The transcription task. Takes mu_ briefly per cycle, never across a native call,
    // and never controlMu_ (a stop holds it while it joins the task).
    void transcriptionLoop(std::stop_token stop, OnlineDecoderFactory makeDecoder);
    void processStreaming(const std::vector<float>& batch, uint64_t offset, const OnlineRecognizerHandle& recognizer,
                          StreamingState& state);
    void processOfflineWithVAD(const std::vector<float>& batch, uint64_t offset);
    // Gives the detector what capture still holds and the last part-window (zero-padded),
    // flushes it and decodes what it still holds. Only once the transcription task ended.
    void flushPendingSpeech();
    // Takes mu_ to append, emits after releasing it.
    void addSegment(std::string text, std::string speakerID, double start, double end);
    // StopTranscription's work. Call with controlMu_ held.
    Result<std::optional<Session>> stopLocked();
    // What the stop saves: the segments the filter lets through.
    std::vector<TranscriptSegment> keptSegments() const;
    void emit(const std::string& name, const Json& data);

    std::unique_ptr<AudioInput> ownedAudio_;    // set by the constructor over AudioService
    std::unique_ptr<ModelSource> ownedModels_;  // set by the constructor over ModelManager
    PreferencesService& prefs_;
    AudioInput& audio_;
    SessionStore& sessions_;
    ModelSource* models_;
    shell::EventSink* events_;
    Result<void> versionCheck_;
    OnlineDecoderFactory onlineDecoders_;

    // Lock order: controlMu_, then loadMu_, then mu_.
    // Serialises starts and stops; guards loop_. Held across whole starts and stops, so
    // a start's check and claim are one step and the detector never changes hands
    // while a stop flushes it.
    std::mutex controlMu_;
    std::jthread loop_;
    // Serialises loads, so two callers never build two recognizers at once, and keeps a
    // batch from switching the kind between a start's load and its claim.
    std::mutex loadMu_;
    std::atomic<bool> shuttingDown_{false};
    // The live text of the utterance being spoken; used by the transcription task alone.
    LivePartialText partial_{[this](const std::string& text) { emit("asr:partial", Json{{"text", text}}); }};
    // Samples short of a whole detector window, kept for the next batch. Used by the
    // transcription task while it runs, by the stop after it ended, reset by a start.
    std::vector<float> vadCarry_;
    // The preference "Silence Threshold" as the start found it, for the detector's input;
    // written by a start before the task begins, read by the task and the stop after it.
    double silenceThreshold_ = 0;

    mutable std::shared_mutex mu_;  // guards everything below
    bool isTranscribing_ = false;
    std::string currentSessionID_;
    std::vector<TranscriptSegment> segments_;
    // Users copy a handle under mu_ and decode with the copy and no lock held; the
    // object is freed when the last copy goes, never under a running decode.
    OfflineRecognizerHandle offlineRecognizer_;
    OnlineRecognizerHandle onlineRecognizer_;
    VadHandle vad_;
    // What the loaded recognizer was made for; empty while none is loaded.
    std::string loadedModelID_;
    std::string loadedLanguage_;

    // The recording's session, its file, checkpoints, save and speaker detection.
    RecordingCoordinator recording_;
};

}  // namespace vesko
