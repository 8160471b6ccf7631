/*
 * Loads speech models through sherpa-onnx's C API, lends them to live transcription, and
 * transcribes finished samples in one batch. Starting, stopping and reading a live transcript are
 * passed on to the recording's owner. Both uses load through loadRecognizerLocked, which compares
 * the preferences with what is loaded. loadMu_ serializes those loads, while mu_ guards the
 * handles and the facts stored about them; where both are needed, loadMu_ is taken first. Handles
 * are shared, so a recognizer removed from the service lives until its last holder lets go. Each
 * successful acquireLive needs a releaseLive, or later loads stay tied to the model then loaded.
 */
#include "services/speech/asr.h"

#include <algorithm>
#include <thread>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "services/models/model_check.h"
#include "services/models/model_manager.h"
#include "services/models/model_registry.h"
#include "services/recording/recording_service.h"
#include "services/speech/asr_config.h"
#include "services/speech/native_decode.h"
#include "services/speech/sample_windows.h"
#include "services/speech/silence_gate.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {
namespace {

// The destroy function travels with the handle, so whichever copy goes last frees the recognizer,
// inside this service or out.
OfflineRecognizerHandle ownOffline(const SherpaOnnxOfflineRecognizer* p) {
    return OfflineRecognizerHandle(p, [](const SherpaOnnxOfflineRecognizer* r) { SherpaOnnxDestroyOfflineRecognizer(r); });
}
OnlineRecognizerHandle ownOnline(const SherpaOnnxOnlineRecognizer* p) {
    return OnlineRecognizerHandle(p, [](const SherpaOnnxOnlineRecognizer* r) { SherpaOnnxDestroyOnlineRecognizer(r); });
}
VadHandle ownVad(const SherpaOnnxVoiceActivityDetector* p) {
    return VadHandle(p, [](const SherpaOnnxVoiceActivityDetector* v) { SherpaOnnxDestroyVoiceActivityDetector(v); });
}

class ModelManagerSource : public ModelSource {
public:
    explicit ModelManagerSource(ModelManager& m) : m_(m) {}
    // A check that fails counts as not installed, so the load stops with the request to download
    // the model.
    bool IsModelInstalled(const std::string& id) override { return m_.IsModelInstalled(id).value_or(false); }
    Result<void> EnsureVADModel() override { return m_.EnsureVADModel(); }
    std::optional<std::string> registryExtractedDir(const std::string& id) override {
        const ModelInfo* info = findModel(id);
        if (!info) return std::nullopt;
        return info->ExtractedDir;
    }
    std::string GetModelPath(const std::string& id) override { return m_.GetModelPath(id).value_or(""); }

private:
    ModelManager& m_;
};

Error noRecordingOwner() { return Error{"recording service not set"}; }

}  // namespace

ASRService::ASRService(PreferencesService& prefs, ModelManager& models)
    : ASRService(prefs, std::make_unique<ModelManagerSource>(models)) {}

// ownedModels_ keeps the source alive; the rest of the class uses the plain pointer models_, which
// the other constructor fills without owning.
ASRService::ASRService(PreferencesService& prefs, std::unique_ptr<ModelSource> models)
    : ownedModels_(std::move(models)),
      prefs_(prefs),
      models_(ownedModels_.get()),
      versionCheck_(checkSherpaVersion(SherpaOnnxGetVersionStr(), VESKO_SHERPA_ONNX_VERSION)),
      onlineDecoders_(makeSherpaOnlineDecoder) {}

// The caller keeps ownership of models, which must outlive the service. Null is accepted here and
// makes a load fail later. libraryVersion, when given, replaces the version the library reports.
ASRService::ASRService(PreferencesService& prefs, ModelSource* models, std::optional<std::string> libraryVersion)
    : prefs_(prefs),
      models_(models),
      versionCheck_(checkSherpaVersion(libraryVersion.value_or(SherpaOnnxGetVersionStr()), VESKO_SHERPA_ONNX_VERSION)),
      onlineDecoders_(makeSherpaOnlineDecoder) {}

// After ServiceShutdown the handles are already empty, so this second call frees nothing twice.
ASRService::~ASRService() { destroyRecognizers(); }

void ASRService::bindMethods(shell::Binder& b) {
    b.method("StartTranscription", this, &ASRService::StartTranscription);
    b.method("StopTranscription", this, &ASRService::StopTranscription);
    b.method("GetTranscript", this, &ASRService::GetTranscript);
    b.method("IsTranscribing", this, &ASRService::IsTranscribing);
}

Result<void> ASRService::ServiceStartup(std::stop_token) {
    // A version mismatch does not stop the startup; it makes each later load fail in
    // loadRecognizerLocked.
    if (!versionCheck_) VLOGT(ASR, "WARNING: %s", versionCheck_.error().message.c_str());
    VLOGT(ASR, "Service started");
    return {};
}

Result<void> ASRService::ServiceShutdown() {
    destroyRecognizers();
    VLOGT(ASR, "Service stopped");
    return {};
}

void ASRService::setOnlineDecoderFactory(OnlineDecoderFactory factory) {
    // Takes effect at the next acquireLive, which hands out a copy; a transcription already
    // running keeps the factory it was given.
    std::unique_lock lock(mu_);
    onlineDecoders_ = std::move(factory);
}

// --- doors to the recording's owner

RecordingService* ASRService::owner() const { return owner_.load(); }

Result<std::string> ASRService::StartTranscription(std::string language) {
    // The pointer is read once, so the test and the call below use the same owner even if owner_
    // changes in between.
    RecordingService* o = owner();
    if (!o) return std::unexpected(noRecordingOwner());
    return o->Start(std::move(language));
}

Result<std::optional<Session>> ASRService::StopTranscription() {
    RecordingService* o = owner();
    if (!o) return std::unexpected(noRecordingOwner());
    return o->Stop();
}

Result<std::vector<TranscriptSegment>> ASRService::GetTranscript() const {
    RecordingService* o = owner();
    // Without an owner there is simply nothing transcribed yet: an empty list, not the error that
    // starting and stopping give.
    if (!o) return std::vector<TranscriptSegment>{};
    return o->GetTranscript();
}

Result<bool> ASRService::IsTranscribing() const {
    RecordingService* o = owner();
    return o && o->isRecording();
}

// --- live transcription's share

Result<LiveRecognizers> ASRService::acquireLive(const std::string& language) {
    // Held until the handles are copied and liveInUse_ is set, so no other load can replace the
    // recognizer between loading and claiming it.
    std::lock_guard load(loadMu_);
    if (auto r = loadRecognizerLocked(language); !r) return std::unexpected(r.error());
    resetVAD();
    LiveRecognizers out;
    {
        std::unique_lock lock(mu_);
        liveInUse_ = true;
        out.online = onlineRecognizer_;
        // A streaming recognizer is used alone; the offline one is handed out together with the
        // voice detector that cuts its segments.
        if (!out.online) {
            out.offline = offlineRecognizer_;
            out.vad = vad_;
        }
        out.makeDecoder = onlineDecoders_;
    }
    // Read after mu_ is released, because no other service is called with that lock held.
    out.silenceThreshold = prefs_.get().SilenceThreshold;
    return out;
}

void ASRService::releaseLive() {
    std::unique_lock lock(mu_);
    // The flag is all that changes: the recognizer stays loaded for the next use, and the next
    // load may replace it again.
    liveInUse_ = false;
}

// --- loading

ASRService::Loaded ASRService::loaded() const {
    // One lock for all five values, so they describe the same moment.
    std::shared_lock lock(mu_);
    return {offlineRecognizer_ != nullptr, onlineRecognizer_ != nullptr, vad_ != nullptr, loadedModelID_,
            loadedLanguage_};
}

Result<void> ASRService::ensureRecognizerLoaded(const std::string& language) {
    std::lock_guard load(loadMu_);
    return loadRecognizerLocked(language);
}

// Expects loadMu_ to be held by the caller. A return without error means a recognizer of the
// wanted kind is loaded, though during a live transcription it may be of another model or
// language.
Result<void> ASRService::loadRecognizerLocked(const std::string& requestedLanguage) {
    if (!versionCheck_) return versionCheck_;

    Preferences p = prefs_.get();
    ModelKind kind = modelKindOf(p.ASRModelID);
    bool streaming = kind == ModelKind::Streaming;
    std::string language = chosenLanguage(kind, requestedLanguage, p.Language);
    // Empty for kinds that take no vocabulary, so editing the vocabulary does not reload such a
    // model.
    std::string hotwords = usesVocabulary(kind) ? hotwordsFromVocabulary(p.Vocabulary) : "";
    bool sameKind, sameChoice, live;
    {
        std::shared_lock lock(mu_);
        sameKind = streaming ? onlineRecognizer_ != nullptr : offlineRecognizer_ != nullptr;
        // Hotwords are part of the comparison because they are built into the recognizer: one
        // changed term means a reload even for the same model and language.
        sameChoice = loadedModelID_ == p.ASRModelID && loadedLanguage_ == language && loadedHotwords_ == hotwords;
        live = liveInUse_;
    }
    if (sameKind && sameChoice) return {};
    if (live) {
        // The running transcription uses the loaded recognizer and detector to the end; a
        // batch meanwhile shares them when they are of the kind it needs.
        if (sameKind) return {};
        // Fails before anything is destroyed, so the running transcription's recognizer stays
        // loaded.
        return fail("cannot switch to model " + p.ASRModelID + " while a transcription is running");
    }

    // The old model is let go before the new one is built, so the service does not hold both. If a
    // later step fails nothing is loaded, and the next call tries again from the start.
    destroyRecognizers();
    if (!models_) return fail("model manager not set");
    if (!models_->IsModelInstalled(p.ASRModelID)) {
        return fail(strf("ASR model %s is not installed, please download it first", quote(p.ASRModelID).c_str()));
    }
    // createDetector reads this file, and live use builds a detector for both kinds of model.
    if (auto r = models_->EnsureVADModel(); !r) return failWrap("failed to ensure VAD model", r.error());

    std::string modelRoot = models_->GetModelPath(p.ASRModelID);
    if (streaming) return loadStreamingRecognizer(modelRoot, p.ASRModelID, hotwords);
    return loadOfflineRecognizer(modelRoot, p.ASRModelID, language, hotwords);
}

namespace {

// hardware_concurrency may return 0 when the count is unknown; recognizerThreads gets that value
// as it is.
int machineThreads() { return recognizerThreads(std::thread::hardware_concurrency()); }

// The hotword files the recognizer reads, beside the model's own folder: the terms and a
// piece vocabulary made from the model's tokens. hotwords "" gives no hotwords.
Result<Hotwords> prepareHotwords(const std::string& modelRoot, const std::string& modelID,
                                 const std::string& tokensFile, const std::string& hotwords) {
    Hotwords h;
    if (hotwords.empty()) return h;
    // Read before anything is written, so unreadable tokens leave no half-made pair of files.
    auto tokens = readFile(tokensFile);
    if (!tokens) return std::unexpected(tokens.error());
    h.text = hotwords;
    h.file = joinPath(modelRoot, "vocabulary-hotwords.txt");
    h.bpeVocab = joinPath(modelRoot, "vocabulary-pieces.vocab");
    h.modelingUnit = modelingUnitFor(modelID);
    if (auto r = writeFileAtomic(h.file, hotwords, 0644); !r) return std::unexpected(r.error());
    if (auto r = writeFileAtomic(h.bpeVocab, bpeVocabFromTokens(*tokens), 0644); !r) return std::unexpected(r.error());
    return h;
}

// The check of each kind's files before sherpa-onnx sees them.
Result<void> checkOfflineModel(ModelKind kind, const ModelFiles& f) {
    switch (kind) {
        case ModelKind::OfflineTransducer: return checkNemoTransducerModel(f.encoder, f.decoder, f.joiner, f.tokens);
        case ModelKind::Moonshine:
            return checkMoonshineModel(f.preprocessor, f.encoder, f.decoder, f.cachedDecoder, f.tokens);
        case ModelKind::SenseVoice: return checkSenseVoiceModel(f.encoder, f.tokens);
        // Whisper lands here too: its check also returns the model's languages, so
        // loadOfflineRecognizer calls it directly.
        default: return fail("not an offline model");
    }
}

}  // namespace

Result<void> ASRService::loadOfflineRecognizer(const std::string& modelRoot, const std::string& modelID,
                                               const std::string& language, const std::string& hotwords) {
    auto extractedDir = models_->registryExtractedDir(modelID);
    if (!extractedDir) return fail("unknown model: " + modelID);
    ModelKind kind = modelKindOf(modelID);
    ModelFiles files = modelFilesFor(kind, joinPath(modelRoot, *extractedDir), *extractedDir);
    // The log gets the exact reason, the caller a general message naming the model.
    auto refused = [&](const Error& why) {
        VLOGT(ASR, "Model check failed: %s", why.message.c_str());
        return fail("failed to create offline recognizer for model " + modelID);
    };

    // A copy for the library, cleared when the model lacks the language. The language asked for is
    // what gets stored: with "fr" on SenseVoice lang becomes empty but loadedLanguage_ is "fr", so
    // the same request again finds its model loaded instead of reloading it.
    std::string lang = language;
    if (kind == ModelKind::Whisper) {
        auto facts = checkWhisperModel(files.encoder, files.decoder, files.tokens);
        if (!facts) return refused(facts.error());
        // The library ends the process when asked for a language the model lacks.
        if (facts->multilingual && !lang.empty() && lang != "auto" &&
            std::find(facts->languages.begin(), facts->languages.end(), lang) == facts->languages.end()) {
            VLOGT(ASR, "Warning: model %s does not know language %s, detecting the language instead",
                 modelID.c_str(), quote(lang).c_str());
            lang.clear();
        }
    } else if (auto r = checkOfflineModel(kind, files); !r) {
        return refused(r.error());
    }
    if (kind == ModelKind::SenseVoice) {
        static const std::vector<std::string> known = {"zh", "en", "ja", "ko", "yue"};
        if (!lang.empty() && std::find(known.begin(), known.end(), lang) == known.end()) {
            VLOGT(ASR, "Warning: model %s does not know language %s, detecting the language instead",
                  modelID.c_str(), quote(lang).c_str());
            lang.clear();
        }
    }
    auto words = prepareHotwords(modelRoot, modelID, files.tokens, hotwords);
    if (!words) return failWrap("failed to write the vocabulary for model " + modelID, words.error());

    auto cfg = buildOfflineConfig(kind, files, lang, machineThreads(), *words);
    OfflineRecognizerHandle recognizer;
    // Wrapped only when not null, so the destroy function is not handed a null pointer and an
    // empty handle means failure.
    if (const auto* p = SherpaOnnxCreateOfflineRecognizer(&cfg->c)) recognizer = ownOffline(p);
    if (!recognizer) return fail("failed to create offline recognizer for model " + modelID);

    VadHandle vad = createDetector(30.0f);
    if (!vad) return fail("failed to create VAD");  // the new recognizer goes with its handle

    {
        // Everything is swapped in under one lock and only after both parts exist, so a reader
        // cannot see the new recognizer with the old model's id.
        std::unique_lock lock(mu_);
        offlineRecognizer_ = std::move(recognizer);
        vad_ = std::move(vad);
        loadedModelID_ = modelID;
        loadedLanguage_ = language;
        loadedHotwords_ = hotwords;
    }
    VLOGT(ASR, "Loaded offline recognizer: %s", modelID.c_str());
    return {};
}

Result<void> ASRService::loadStreamingRecognizer(const std::string& modelRoot, const std::string& modelID,
                                                 const std::string& hotwords) {
    auto extractedDir = models_->registryExtractedDir(modelID);
    if (!extractedDir) return fail("unknown model: " + modelID);
    ModelFiles files = modelFilesFor(ModelKind::Streaming, joinPath(modelRoot, *extractedDir), *extractedDir);
    if (auto r = checkStreamingTransducerModel(files.encoder, files.decoder, files.joiner, files.tokens); !r) {
        VLOGT(ASR, "Model check failed: %s", r.error().message.c_str());
        return fail("failed to create streaming recognizer for model " + modelID);
    }
    auto words = prepareHotwords(modelRoot, modelID, files.tokens, hotwords);
    if (!words) return failWrap("failed to write the vocabulary for model " + modelID, words.error());
    auto cfg = buildOnlineConfig(files, machineThreads(), *words);
    OnlineRecognizerHandle recognizer;
    if (const auto* p = SherpaOnnxCreateOnlineRecognizer(&cfg->c)) recognizer = ownOnline(p);
    if (!recognizer) return fail("failed to create streaming recognizer for model " + modelID);
    {
        // No detector is made here: vad_ stays empty, as destroyRecognizers left it, until
        // resetVAD fills it for a live transcription.
        std::unique_lock lock(mu_);
        onlineRecognizer_ = std::move(recognizer);
        loadedModelID_ = modelID;
        loadedLanguage_.clear();
        loadedHotwords_ = hotwords;
    }
    VLOGT(ASR, "Loaded streaming recognizer: %s", modelID.c_str());
    return {};
}

std::unique_ptr<VadConfig> ASRService::vadConfigFromPreferences() const {
    std::string path = joinPath(*prefs_.GetModelsDir(), "silero_vad.onnx");
    return buildVadConfig(path, prefs_.get().MinSpeechDuration);
}

VadHandle ASRService::createDetector(float bufferSeconds) const {
    auto cfg = vadConfigFromPreferences();
    // The file is checked before the library opens it. Null stands for a failed check as well as a
    // failed creation; callers test for it.
    if (auto r = checkSileroVadModel(cfg->c.silero_vad.model); !r) {
        VLOGT(ASR, "Model check failed: %s", r.error().message.c_str());
        return nullptr;
    }
    if (const auto* p = SherpaOnnxCreateVoiceActivityDetector(&cfg->c, bufferSeconds)) return ownVad(p);
    return nullptr;
}

void ASRService::destroyRecognizers() {
    // Declared outside the block so that they outlive the lock; moving into them leaves the
    // members empty, which the next load reads as nothing loaded.
    OfflineRecognizerHandle offline;
    OnlineRecognizerHandle online;
    VadHandle vad;
    {
        std::unique_lock lock(mu_);
        offline = std::move(offlineRecognizer_);
        online = std::move(onlineRecognizer_);
        vad = std::move(vad_);
        loadedModelID_.clear();
        loadedLanguage_.clear();
        loadedHotwords_.clear();
    }
    // Freed here, outside the lock, unless a decode still holds a copy.
}

void ASRService::resetVAD() {
    // The new detector is built before the lock is taken: the preferences are read on
    // the way, and no other service is called with mu_ held.
    bool had;
    {
        std::shared_lock lock(mu_);
        // Serves only the log line; a detector is built whether or not there was one, as after a
        // streaming load.
        had = vad_ != nullptr;
    }
    if (had) VLOGT(ASR, "Resetting VAD for new session...");
    VadHandle fresh = createDetector(30.0f);
    VadHandle old;
    {
        std::unique_lock lock(mu_);
        old = std::move(vad_);
        // Replaced even when fresh is null, so a new session does not inherit the previous one's
        // detector state. The old detector is freed when the function returns, after the lock.
        vad_ = fresh;
    }
    if (fresh) {
        VLOGT(ASR, "VAD reset complete");
    } else {
        VLOGT(ASR, "WARNING: Failed to recreate VAD during reset");
    }
}

// Needs an offline model: with a streaming one chosen the load succeeds, but offlineRecognizer_ is
// empty and the call fails. The local copy of the handle keeps the recognizer alive if the service
// switches models during the decoding.
Result<std::vector<TranscriptSegment>> ASRService::TranscribeAudio(std::vector<float> samples, std::string language) {
    if (auto r = ensureRecognizerLoaded(language); !r) return std::unexpected(r.error());
    OfflineRecognizerHandle recognizer;
    {
        std::shared_lock lock(mu_);
        recognizer = offlineRecognizer_;
    }
    if (!recognizer) return fail("no offline recognizer loaded");
    // A detector of its own, because a detector carries state from window to window and vad_ may
    // be in use by a live transcription.
    VadHandle vad = createDetector(60.0f);
    if (!vad) return fail("failed to create VAD for batch transcription");

    std::vector<TranscriptSegment> out;
    auto collect = [&](std::string text, double start, double end) {
        // The speaker id stays empty; this step does not tell voices apart.
        out.push_back({std::move(text), start, end, ""});
    };
    SilenceGate gate(prefs_.get().SilenceThreshold, kVadWindowSize);
    forEachWindow(samples, kVadWindowSize, [&](const float* window) {
        detectorAccept(vad.get(), gate(window), kVadWindowSize);
        // Finished segments are decoded after each window, so they need not wait in the detector
        // until the end of a long recording.
        decodeDetectorSegments(vad.get(), recognizer.get(), collect);
    });
    // Speech that runs to the end of the samples has no closing pause. The flush closes that
    // segment, and the decode after it is what puts it in the result.
    detectorFlush(vad.get());
    decodeDetectorSegments(vad.get(), recognizer.get(), collect);
    return out;
}

}  // namespace vesko
