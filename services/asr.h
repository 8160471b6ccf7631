#pragma once
// Speech recognition with sherpa-onnx: loading the recognizers and the voice activity
// detector, batch transcription, and (to come) the live transcription and its control.
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/preferences.h"
#include "shell/service.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {

// What the recognizer loader needs of the model store.
class ModelSource {
public:
    virtual ~ModelSource() = default;
    virtual bool IsModelInstalled(const std::string& id) = 0;
    // Fetches the voice-activity model when its file is missing.
    virtual Result<void> EnsureVADModel() = 0;
    // The registry's ExtractedDir for id; nullopt when the registry does not know id.
    virtual std::optional<std::string> registryExtractedDir(const std::string& id) = 0;
};

// One recognised utterance, times in seconds from the first sample.
// TODO(live transcription): replace with the session store's TranscriptSegment (same fields).
struct RecognizedSegment {
    std::string Text;
    double StartTime = 0;
    double EndTime = 0;
    std::string SpeakerID;

    bool operator==(const RecognizedSegment&) const = default;
};

constexpr int kSampleRate = 16000;
constexpr int kVadWindowSize = 512;

// "streaming" in the id: streaming transducer; else "whisper" in the id: Whisper;
// else an offline transducer.
enum class ModelKind { Whisper, OfflineTransducer, Streaming };
ModelKind modelKindOf(const std::string& modelID);

// "sherpa-onnx-whisper-small.en" -> "small.en".
std::string whisperStem(const std::string& extractedDir);

struct ModelFiles {
    std::string encoder, decoder, joiner, tokens;  // joiner "" for Whisper
};
// modelDir: the directory that holds the files (the model's ExtractedDir).
ModelFiles modelFilesFor(ModelKind kind, const std::string& modelDir, const std::string& extractedDir);

// A sherpa-onnx configuration together with the strings it points to; neither copied
// nor moved, so the pointers stay valid.
template <class C>
class NativeConfig {
public:
    NativeConfig() = default;
    NativeConfig(const NativeConfig&) = delete;
    NativeConfig& operator=(const NativeConfig&) = delete;

    C c{};  // everything not set stays zero or null
    const char* keep(std::string s) {
        strings_.push_back(std::move(s));
        return strings_.back().c_str();
    }

private:
    std::list<std::string> strings_;
};
using OfflineConfig = NativeConfig<SherpaOnnxOfflineRecognizerConfig>;
using OnlineConfig = NativeConfig<SherpaOnnxOnlineRecognizerConfig>;
using VadConfig = NativeConfig<SherpaOnnxVadModelConfig>;

// language: "" or "auto" leave Whisper to detect the language.
std::unique_ptr<OfflineConfig> buildOfflineConfig(ModelKind kind, const ModelFiles& files,
                                                  const std::string& language);
std::unique_ptr<OnlineConfig> buildOnlineConfig(const ModelFiles& files);
std::unique_ptr<VadConfig> buildVadConfig(const std::string& vadModelPath, double minSpeechDuration);

// Feeds samples to fn in windows of exactly `size` samples; a short last window is
// padded with zeros.
template <class F>
void forEachWindow(const std::vector<float>& samples, size_t size, F&& fn) {
    std::vector<float> window(size);
    for (size_t start = 0; start < samples.size(); start += size) {
        size_t n = std::min(size, samples.size() - start);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin());
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(n), window.end(), 0.0f);
        fn(window.data());
    }
}

// The linked library must be the release whose header the program was built with:
// config structs change layout between releases, and a mismatch is a silent crash.
Result<void> checkSherpaVersion(const std::string& linked, const std::string& built);

using OfflineRecognizerHandle = std::shared_ptr<const SherpaOnnxOfflineRecognizer>;
using OnlineRecognizerHandle = std::shared_ptr<const SherpaOnnxOnlineRecognizer>;
using VadHandle = std::shared_ptr<const SherpaOnnxVoiceActivityDetector>;

class ASRService : public shell::Service {
public:
    // models may be null (no model store): loading then fails. libraryVersion is what
    // the linked sherpa-onnx reports; tests pass another to see the refusal.
    ASRService(PreferencesService& prefs, ModelSource* models, shell::EventSink* events,
               std::string libraryVersion = SherpaOnnxGetVersionStr());
    ~ASRService() override;

    std::string serviceName() const override { return "ASRService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    Result<void> ServiceShutdown() override;

    // TODO(live transcription): session, capture and the transcription task
    // (transcriptionLoop, processStreaming, processOfflineWithVAD, flushPendingSpeech,
    // addSegment); the offline path reuses forEachWindow and the detector drain of
    // TranscribeAudio in asr.cpp.
    Result<std::string> StartTranscription(std::string language);
    Result<void> StopTranscription();
    Result<std::vector<RecognizedSegment>> GetTranscript() const;
    Result<bool> IsTranscribing() const;

    // Whole recording at once, with a detector of its own. language is not used: the
    // recognizer keeps the language it was loaded with.
    Result<std::vector<RecognizedSegment>> TranscribeAudio(std::vector<float> samples, std::string language);

    // --- internal steps, shared with the transcription control; public for tests.

    // Loads the recognizer kind the preferred model needs, freeing the other kind.
    // Takes loadMu_ for the whole load and mu_ only to read and publish handles.
    Result<void> ensureRecognizerLoaded();
    // A fresh detector whose sample clock starts at zero. Builds it with no lock held,
    // then swaps it in under mu_.
    void resetVAD();
    // Drops the service's references. Holds mu_ for writing. An object still in use by
    // a decode on another thread is freed when that decode lets go of it.
    void destroyRecognizers();

    // The detector configuration from the current preferences.
    std::unique_ptr<VadConfig> buildVADConfig() const;

    struct Loaded {
        bool offline = false, online = false, vad = false;
    };
    Loaded loaded() const;

private:
    Result<void> loadOfflineRecognizer(const std::string& modelRoot, const std::string& modelID,
                                       const std::string& language);
    Result<void> loadStreamingRecognizer(const std::string& modelRoot, const std::string& modelID,
                                         const std::string& language);
    // Checks the model file first; null on failure (logged).
    VadHandle createDetector(float bufferSeconds) const;

    PreferencesService& prefs_;
    ModelSource* models_;
    shell::EventSink* events_;  // TODO(live transcription): "asr:segment"
    Result<void> versionCheck_;

    // Serialises loads, so two callers never build two recognizers at once.
    std::mutex loadMu_;

    mutable std::shared_mutex mu_;  // guards everything below
    bool isTranscribing_ = false;
    std::string currentSessionID_;
    std::vector<RecognizedSegment> segments_;
    // Users copy a handle under mu_ and decode with the copy and no lock held; the
    // object is freed when the last copy goes, never under a running decode.
    OfflineRecognizerHandle offlineRecognizer_;
    OnlineRecognizerHandle onlineRecognizer_;
    VadHandle vad_;
};

}  // namespace vesko
