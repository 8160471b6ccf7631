#pragma once
// Speech recognition with sherpa-onnx: loading the recognizers and the voice activity
// detector and sharing them with the live transcription of a recording, and batch
// transcription. The recording itself belongs to RecordingService; the transcription
// methods here are doors to it, kept for their callers.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_record.h"
#include "services/speech/recognizers.h"
#include "shell/service.h"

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

class ModelManager;
class RecordingService;

class ASRService : public shell::Service {
public:
    explicit ASRService(PreferencesService& prefs, ModelManager& models);
    // The same over the seam. models may be null (no model store): loading then fails.
    // libraryVersion is what the linked sherpa-onnx reports (unset: ask the library);
    // tests pass another to see the refusal.
    ASRService(PreferencesService& prefs, ModelSource* models, std::optional<std::string> libraryVersion = std::nullopt);
    ~ASRService() override;

    std::string serviceName() const override { return "ASRService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Frees the native objects; a live transcription keeps its own references to the end.
    Result<void> ServiceShutdown() override;

    // The recording's owner, which the transcription doors below reach. Set once, before
    // the page can call; unset, the doors fail.
    void setRecordingOwner(RecordingService* owner) { owner_.store(owner); }
    Result<std::string> StartTranscription(std::string language);
    Result<std::optional<Session>> StopTranscription();
    Result<std::vector<TranscriptSegment>> GetTranscript() const;
    Result<bool> IsTranscribing() const;

    // For a live transcription: the preferred model loaded in language (or the preferred
    // one for "auto"), a fresh detector whose clock starts at zero, the decoder seam and the
    // silence threshold. Until releaseLive, a batch transcription shares the recognizer and
    // never switches its kind.
    Result<LiveRecognizers> acquireLive(const std::string& language);
    void releaseLive();

    // Whole recording at once, with a detector of its own, in the preferred model and in
    // language (or the preferred one when language is "auto" or empty). During a live
    // transcription it shares that recognizer, or fails rather than switch its kind.
    Result<std::vector<TranscriptSegment>> TranscribeAudio(std::vector<float> samples, std::string language);

private:
    // Tests reach the internal steps below through it (tests/unit/asr_probe.h).
    friend class ASRServiceProbe;

    // Loads the preferred model in the chosen language (chosenLanguage) with the vocabulary
    // unless that very model, language and vocabulary are loaded, freeing what was loaded before. Never under a live
    // transcription. Takes loadMu_ for the whole load and mu_ only to read and publish handles.
    Result<void> ensureRecognizerLoaded(const std::string& language = "");
    // A fresh detector whose sample clock starts at zero, swapped in under mu_.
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

    ASRService(PreferencesService& prefs, std::unique_ptr<ModelSource> models);

    // ensureRecognizerLoaded's work. Call with loadMu_ held and mu_ not held.
    Result<void> loadRecognizerLocked(const std::string& requestedLanguage);
    // hotwords: hotwordsFromVocabulary's text, "" for none.
    Result<void> loadOfflineRecognizer(const std::string& modelRoot, const std::string& modelID,
                                       const std::string& language, const std::string& hotwords);
    Result<void> loadStreamingRecognizer(const std::string& modelRoot, const std::string& modelID,
                                         const std::string& hotwords);
    // Checks the model file first; null on failure (logged).
    VadHandle createDetector(float bufferSeconds) const;
    RecordingService* owner() const;

    std::unique_ptr<ModelSource> ownedModels_;  // set by the constructor over ModelManager
    PreferencesService& prefs_;
    ModelSource* models_;
    Result<void> versionCheck_;
    std::atomic<RecordingService*> owner_{nullptr};

    // Lock order: loadMu_, then mu_.
    // Serialises loads, so two callers never build two recognizers at once, and keeps a
    // batch from switching the kind between a live start's load and its claim.
    std::mutex loadMu_;

    mutable std::shared_mutex mu_;  // guards everything below
    bool liveInUse_ = false;        // a live transcription holds the loaded objects
    OnlineDecoderFactory onlineDecoders_;
    // Users copy a handle under mu_ and decode with the copy and no lock held; the
    // object is freed when the last copy goes, never under a running decode.
    OfflineRecognizerHandle offlineRecognizer_;
    OnlineRecognizerHandle onlineRecognizer_;
    VadHandle vad_;
    // What the loaded recognizer was made for; empty while none is loaded.
    std::string loadedModelID_;
    std::string loadedLanguage_;
    std::string loadedHotwords_;
};

}  // namespace vesko
