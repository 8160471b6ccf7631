/*
 * Turns audio samples into timed text with sherpa-onnx and manages the recognizers that needs. The
 * model ID decides the kind, the kind decides file names and configuration, and the files are
 * checked before the library opens them. ensureRecognizerLoaded provides an offline or a streaming
 * recognizer; TranscribeAudio borrows a shared copy of the offline one and pairs it with a speech
 * detector of its own. loadMu_ serializes loading and mu_ guards the handles; where both are
 * needed, loadMu_ is taken first.
 */
#include "services/asr.h"

#include <algorithm>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "services/hallucination_filter.h"
#include "services/model_check.h"

#ifndef VESKO_SHERPA_ONNX_VERSION
#error "VESKO_SHERPA_ONNX_VERSION must name the sherpa-onnx release of the header"
#endif

namespace vesko {
namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string stripPrefix(const std::string& s, const std::string& prefix) {
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// Ties the library's destroy call to the handle, so the object is freed when the last copy of the
// handle goes. The two functions below do the same for their types.
OfflineRecognizerHandle ownOffline(const SherpaOnnxOfflineRecognizer* p) {
    return OfflineRecognizerHandle(p, [](const SherpaOnnxOfflineRecognizer* r) { SherpaOnnxDestroyOfflineRecognizer(r); });
}
OnlineRecognizerHandle ownOnline(const SherpaOnnxOnlineRecognizer* p) {
    return OnlineRecognizerHandle(p, [](const SherpaOnnxOnlineRecognizer* r) { SherpaOnnxDestroyOnlineRecognizer(r); });
}
VadHandle ownVad(const SherpaOnnxVoiceActivityDetector* p) {
    return VadHandle(p, [](const SherpaOnnxVoiceActivityDetector* v) { SherpaOnnxDestroyVoiceActivityDetector(v); });
}

// Pops every finished speech segment of the detector and decodes each in a stream of
// its own. onText gets the trimmed text that passed the filter, with its times in
// seconds on the detector's sample clock.
template <class F>
void decodeDetectorSegments(const SherpaOnnxVoiceActivityDetector* vad, const SherpaOnnxOfflineRecognizer* recognizer,
                            F&& onText) {
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
        // Popped at once, so each continue below still moves the loop forward. seg is a separate
        // object that stays readable until it is destroyed here, which every path must do.
        SherpaOnnxVoiceActivityDetectorPop(vad);
        if (!seg) continue;
        if (seg->n <= 0) {
            SherpaOnnxDestroySpeechSegment(seg);
            continue;
        }
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
        SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, seg->samples, seg->n);
        SherpaOnnxDecodeOfflineStream(recognizer, stream);
        const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
        // The characters belong to result, so they are copied into text before the result is
        // destroyed.
        std::string text = result && result->text ? trimText(result->text) : std::string();
        if (result) SherpaOnnxDestroyOfflineRecognizerResult(result);
        SherpaOnnxDestroyOfflineStream(stream);

        // seg->start is a sample index: a start of 32000 with n = 8000 gives 2.0 to 2.5 seconds.
        // Both times are computed before the segment is freed.
        double start = static_cast<double>(seg->start) / kSampleRate;
        double end = start + static_cast<double>(seg->n) / kSampleRate;
        SherpaOnnxDestroySpeechSegment(seg);
        if (text.empty() || IsHallucination(text)) continue;
        onText(std::move(text), start, end);
    }
}

}  // namespace

// Goes by parts of the ID, and the order counts: an ID holding both words is streaming. An ID with
// neither, the empty one included, is taken as an offline transducer.
ModelKind modelKindOf(const std::string& modelID) {
    if (contains(modelID, "streaming")) return ModelKind::Streaming;
    if (contains(modelID, "whisper")) return ModelKind::Whisper;
    return ModelKind::OfflineTransducer;
}

// Strips the two prefixes one after the other, so "sherpa-onnx-whisper-tiny" gives "tiny"; a name
// without them comes back unchanged.
std::string whisperStem(const std::string& extractedDir) {
    return stripPrefix(stripPrefix(extractedDir, "sherpa-onnx-"), "whisper-");
}

// Only builds paths and does not look at the disk. Whisper file names start with the stem, as in
// "tiny-encoder.onnx", and have no joiner; the names for the two transducer kinds are fixed.
ModelFiles modelFilesFor(ModelKind kind, const std::string& modelDir, const std::string& extractedDir) {
    auto at = [&](const std::string& name) { return joinPath(modelDir, name); };
    switch (kind) {
        case ModelKind::Whisper: {
            std::string stem = whisperStem(extractedDir);
            return {at(stem + "-encoder.onnx"), at(stem + "-decoder.onnx"), "", at(stem + "-tokens.txt")};
        }
        case ModelKind::OfflineTransducer:
            return {at("encoder-epoch-99-avg-1.onnx"), at("decoder-epoch-99-avg-1.onnx"),
                    at("joiner-epoch-99-avg-1.onnx"), at("tokens.txt")};
        case ModelKind::Streaming:
            return {at("encoder-epoch-99-avg-1-chunk-16-left-128.onnx"),
                    at("decoder-epoch-99-avg-1-chunk-16-left-128.onnx"),
                    at("joiner-epoch-99-avg-1-chunk-16-left-128.onnx"), at("tokens.txt")};
    }
    return {};
}

// The library's C config holds bare char pointers, so each text goes through cfg->keep, and the
// caller holds on to cfg until the create call has returned.
std::unique_ptr<OfflineConfig> buildOfflineConfig(ModelKind kind, const ModelFiles& files,
                                                  const std::string& language) {
    auto cfg = std::make_unique<OfflineConfig>();
    auto& c = cfg->c;
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.num_threads = 4;
    c.model_config.provider = cfg->keep("cpu");
    c.model_config.debug = 0;
    c.model_config.tokens = cfg->keep(files.tokens);
    c.decoding_method = cfg->keep("greedy_search");
    // Only the block belonging to the kind is filled in; Whisper and transducer settings are never
    // set together.
    if (kind == ModelKind::Whisper) {
        c.model_config.whisper.encoder = cfg->keep(files.encoder);
        c.model_config.whisper.decoder = cfg->keep(files.decoder);
        // "auto" is a preference value and not a language code, so it is not passed on as one.
        c.model_config.whisper.language = cfg->keep(language == "auto" ? "" : language);
        c.model_config.whisper.task = cfg->keep("transcribe");
    } else {
        c.model_config.transducer.encoder = cfg->keep(files.encoder);
        c.model_config.transducer.decoder = cfg->keep(files.decoder);
        c.model_config.transducer.joiner = cfg->keep(files.joiner);
    }
    return cfg;
}

std::unique_ptr<OnlineConfig> buildOnlineConfig(const ModelFiles& files) {
    auto cfg = std::make_unique<OnlineConfig>();
    auto& c = cfg->c;
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.transducer.encoder = cfg->keep(files.encoder);
    c.model_config.transducer.decoder = cfg->keep(files.decoder);
    c.model_config.transducer.joiner = cfg->keep(files.joiner);
    c.model_config.tokens = cfg->keep(files.tokens);
    c.model_config.num_threads = 4;
    c.model_config.provider = cfg->keep("cpu");
    c.model_config.debug = 0;
    c.decoding_method = cfg->keep("greedy_search");
    // With endpoint detection on, an utterance ends after trailing silence (rules 1 and 2) or on
    // reaching 20 seconds (rule 3). The shorter silence of rule 2 counts once something has been
    // decoded.
    c.enable_endpoint = 1;
    c.rule1_min_trailing_silence = 2.4f;
    c.rule2_min_trailing_silence = 1.2f;
    c.rule3_min_utterance_length = 20.0f;
    return cfg;
}

std::unique_ptr<VadConfig> buildVadConfig(const std::string& vadModelPath, double minSpeechDuration) {
    auto cfg = std::make_unique<VadConfig>();
    auto& c = cfg->c;
    c.silero_vad.model = cfg->keep(vadModelPath);
    // At 0.1 even a low speech probability counts as speech, so more noise gets through to the
    // recognizer; IsHallucination then sifts the resulting texts.
    c.silero_vad.threshold = 0.1f;
    c.silero_vad.min_silence_duration = 0.5f;
    c.silero_vad.min_speech_duration = static_cast<float>(minSpeechDuration);
    // TranscribeAudio feeds windows of this same constant, and the two must stay equal.
    c.silero_vad.window_size = kVadWindowSize;
    // Matches the 30 seconds of audio that a Whisper model takes at a time.
    c.silero_vad.max_speech_duration = 30.0f;
    c.sample_rate = kSampleRate;
    c.num_threads = 1;
    c.provider = cfg->keep("cpu");
    return cfg;
}

// Compares the full version text, so even a patch-level difference is refused: the C structs
// filled in above must have the layout that the loaded library expects.
Result<void> checkSherpaVersion(const std::string& linked, const std::string& built) {
    if (linked == built) return {};
    return fail(strf("sherpa-onnx %s is loaded but this program was built for %s; speech models are not loaded",
                     linked.c_str(), built.c_str()));
}

// --- ASRService

ASRService::ASRService(PreferencesService& prefs, ModelSource* models, shell::EventSink* events,
                       std::string libraryVersion)
    : prefs_(prefs),
      models_(models),
      events_(events),
      versionCheck_(checkSherpaVersion(libraryVersion, VESKO_SHERPA_ONNX_VERSION)) {}

ASRService::~ASRService() { destroyRecognizers(); }

void ASRService::bindMethods(shell::Binder& b) {
    // TODO(live transcription): bind StartTranscription, StopTranscription, GetTranscript,
    // IsTranscribing and TranscribeAudio once segments are the session store's records.
    (void)b;
}

// A version mismatch is only logged here and the service still starts; ensureRecognizerLoaded is
// where it becomes an error.
Result<void> ASRService::ServiceStartup(std::stop_token) {
    if (!versionCheck_) VLOG("[ASR] WARNING: %s", versionCheck_.error().message.c_str());
    VLOG("[ASR] Service started");
    return {};
}

Result<void> ASRService::ServiceShutdown() {
    // TODO(live transcription): StopTranscription first, so a running recording is saved.
    destroyRecognizers();
    VLOG("[ASR] Service stopped");
    return {};
}

Result<std::string> ASRService::StartTranscription(std::string language) {
    (void)language;
    return fail("live transcription is not available yet");  // TODO(live transcription)
}

Result<void> ASRService::StopTranscription() {
    return fail("live transcription is not available yet");  // TODO(live transcription)
}

Result<std::vector<RecognizedSegment>> ASRService::GetTranscript() const {
    std::shared_lock lock(mu_);
    return segments_;
}

Result<bool> ASRService::IsTranscribing() const {
    std::shared_lock lock(mu_);
    return isTranscribing_;
}

// Reads all three handles under one lock, so the answers belong to the same moment.
ASRService::Loaded ASRService::loaded() const {
    std::shared_lock lock(mu_);
    return {offlineRecognizer_ != nullptr, onlineRecognizer_ != nullptr, vad_ != nullptr};
}

// Returns at once when a recognizer of the kind the preferences call for is present; otherwise
// drops what is loaded and builds anew. Each loader installs its result itself.
Result<void> ASRService::ensureRecognizerLoaded() {
    // Held for the whole load, so a second caller waits and then finds the first one's recognizer
    // instead of building another. mu_ is taken only briefly inside, so readers are not blocked
    // while a model loads.
    std::lock_guard load(loadMu_);
    if (!versionCheck_) return versionCheck_;

    bool haveOffline, haveOnline;
    {
        std::shared_lock lock(mu_);
        haveOffline = offlineRecognizer_ != nullptr;
        haveOnline = onlineRecognizer_ != nullptr;
    }
    // A single copy serves the whole call, so model ID and language come from the same state of
    // the preferences.
    Preferences p = prefs_.get();
    bool streaming = modelKindOf(p.ASRModelID) == ModelKind::Streaming;
    if ((streaming && haveOnline) || (!streaming && haveOffline)) return {};

    // TODO(live transcription): refuse to swap the kind while a live transcription runs.
    destroyRecognizers();
    // The old recognizer has been let go by now, so two models need not be in memory together. A
    // failure from here on leaves none loaded, and the next call tries again.
    if (!models_) return fail("model manager not set");
    if (!models_->IsModelInstalled(p.ASRModelID)) {
        return fail(strf("ASR model %s is not installed, please download it first", quote(p.ASRModelID).c_str()));
    }
    if (auto r = models_->EnsureVADModel(); !r) return failWrap("failed to ensure VAD model", r.error());

    std::string modelRoot = joinPath(*prefs_.GetModelsDir(), p.ASRModelID);
    if (streaming) return loadStreamingRecognizer(modelRoot, p.ASRModelID, p.Language);
    return loadOfflineRecognizer(modelRoot, p.ASRModelID, p.Language);
}

// Creates recognizer and detector in locals and installs them as a pair at the end, so a failure
// at any step leaves the members as they were.
Result<void> ASRService::loadOfflineRecognizer(const std::string& modelRoot, const std::string& modelID,
                                               const std::string& language) {
    auto extractedDir = models_->registryExtractedDir(modelID);
    if (!extractedDir) return fail("unknown model: " + modelID);
    ModelKind kind = modelKindOf(modelID);
    ModelFiles files = modelFilesFor(kind, joinPath(modelRoot, *extractedDir), *extractedDir);
    // The detailed reason goes to the log, while the caller gets the same message as when the
    // library itself cannot create the recognizer.
    auto refused = [&](const Error& why) {
        VLOG("[ASR] Model check failed: %s", why.message.c_str());
        return fail("failed to create offline recognizer for model " + modelID);
    };

    std::string lang = language;
    if (kind == ModelKind::Whisper) {
        auto facts = checkWhisperModel(files.encoder, files.decoder, files.tokens);
        if (!facts) return refused(facts.error());
        // The library ends the process when asked for a language the model lacks.
        if (facts->multilingual && !lang.empty() && lang != "auto" &&
            std::find(facts->languages.begin(), facts->languages.end(), lang) == facts->languages.end()) {
            VLOG("[ASR] Warning: model %s does not know language %s, detecting the language instead",
                 modelID.c_str(), quote(lang).c_str());
            // Cleared only in the local copy; the stored preference keeps its language.
            lang.clear();
        }
    } else if (auto r = checkOfflineTransducerModel(files.encoder, files.decoder, files.joiner, files.tokens); !r) {
        return refused(r.error());
    }

    auto cfg = buildOfflineConfig(kind, files, lang);
    OfflineRecognizerHandle recognizer;
    // Wrapped only when non-null, so the handle's deleter is never run on a null pointer.
    if (const auto* p = SherpaOnnxCreateOfflineRecognizer(&cfg->c)) recognizer = ownOffline(p);
    if (!recognizer) return fail("failed to create offline recognizer for model " + modelID);

    VadHandle vad = createDetector(30.0f);
    if (!vad) return fail("failed to create VAD");  // the new recognizer goes with its handle

    {
        // Both moves happen under one exclusive lock, so a reader never sees the new recognizer
        // without its detector.
        std::unique_lock lock(mu_);
        offlineRecognizer_ = std::move(recognizer);
        vad_ = std::move(vad);
    }
    VLOG("[ASR] Loaded offline recognizer: %s", modelID.c_str());
    return {};
}

// Follows the same check, create, install order as the offline loader but makes no detector, as
// the online config carries endpoint rules of its own.
Result<void> ASRService::loadStreamingRecognizer(const std::string& modelRoot, const std::string& modelID,
                                                 const std::string& /*language*/) {
    auto extractedDir = models_->registryExtractedDir(modelID);
    if (!extractedDir) return fail("unknown model: " + modelID);
    ModelFiles files = modelFilesFor(ModelKind::Streaming, joinPath(modelRoot, *extractedDir), *extractedDir);
    if (auto r = checkStreamingTransducerModel(files.encoder, files.decoder, files.joiner, files.tokens); !r) {
        VLOG("[ASR] Model check failed: %s", r.error().message.c_str());
        return fail("failed to create streaming recognizer for model " + modelID);
    }
    auto cfg = buildOnlineConfig(files);
    OnlineRecognizerHandle recognizer;
    if (const auto* p = SherpaOnnxCreateOnlineRecognizer(&cfg->c)) recognizer = ownOnline(p);
    if (!recognizer) return fail("failed to create streaming recognizer for model " + modelID);
    {
        std::unique_lock lock(mu_);
        onlineRecognizer_ = std::move(recognizer);
    }
    VLOG("[ASR] Loaded streaming recognizer: %s", modelID.c_str());
    return {};
}

// Reads the preferences on each call, so a changed MinSpeechDuration applies from the next
// detector on.
std::unique_ptr<VadConfig> ASRService::buildVADConfig() const {
    std::string path = joinPath(*prefs_.GetModelsDir(), "silero_vad.onnx");
    return buildVadConfig(path, prefs_.get().MinSpeechDuration);
}

// Returns null when the model file fails its check or the library refuses. Loading and batch
// transcription turn that into an error, whereas resetVAD logs a warning and goes on.
VadHandle ASRService::createDetector(float bufferSeconds) const {
    auto cfg = buildVADConfig();
    if (auto r = checkSileroVadModel(cfg->c.silero_vad.model); !r) {
        VLOG("[ASR] Model check failed: %s", r.error().message.c_str());
        return nullptr;
    }
    if (const auto* p = SherpaOnnxCreateVoiceActivityDetector(&cfg->c, bufferSeconds)) return ownVad(p);
    return nullptr;
}

// Empties all three members in one locked step. Shutdown and the destructor both call it; a
// repeated call finds null handles and has nothing to free.
void ASRService::destroyRecognizers() {
    OfflineRecognizerHandle offline;
    OnlineRecognizerHandle online;
    VadHandle vad;
    {
        std::unique_lock lock(mu_);
        offline = std::move(offlineRecognizer_);
        online = std::move(onlineRecognizer_);
        vad = std::move(vad_);
    }
    // Freed here, outside the lock, unless a decode still holds a copy.
}

void ASRService::resetVAD() {
    // The new detector is built before the lock is taken: the preferences are read on
    // the way, and no other service is called with mu_ held.
    bool had;
    {
        std::shared_lock lock(mu_);
        had = vad_ != nullptr;
    }
    if (had) VLOG("[ASR] Resetting VAD for new session...");
    VadHandle fresh = createDetector(30.0f);
    // Declared outside the locked block, so this reference to the old detector is dropped after
    // mu_ is released.
    VadHandle old;
    {
        std::unique_lock lock(mu_);
        old = std::move(vad_);
        // Stored even when null: after a failed rebuild there is no detector, rather than one
        // still holding the previous session's audio.
        vad_ = fresh;
    }
    if (fresh) {
        VLOG("[ASR] VAD reset complete");
    } else {
        VLOG("[ASR] WARNING: Failed to recreate VAD during reset");
    }
}

// Feeds the samples through a detector window by window and decodes each stretch of speech as it
// finishes, so segments come out in time order. The detector is private to the call and starts at
// sample 0, so times count from the start of samples and vad_ is not involved.
Result<std::vector<RecognizedSegment>> ASRService::TranscribeAudio(std::vector<float> samples, std::string language) {
    (void)language;
    if (auto r = ensureRecognizerLoaded(); !r) return std::unexpected(r.error());
    OfflineRecognizerHandle recognizer;
    {
        std::shared_lock lock(mu_);
        // The copied handle keeps the recognizer alive to the end of this call, even if
        // destroyRecognizers runs meanwhile, and decoding needs no lock on mu_.
        recognizer = offlineRecognizer_;
    }
    // Reached with null when the preferences name a streaming model: loading succeeds then, but
    // fills the online handle.
    if (!recognizer) return fail("no offline recognizer loaded");
    // The 60-second buffer is twice the max_speech_duration set in buildVadConfig.
    VadHandle vad = createDetector(60.0f);
    if (!vad) return fail("failed to create VAD for batch transcription");

    std::vector<RecognizedSegment> out;
    auto collect = [&](std::string text, double start, double end) {
        out.push_back({std::move(text), start, end, ""});
    };
    forEachWindow(samples, kVadWindowSize, [&](const float* window) {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), window, kVadWindowSize);
        // Drained after every window, so finished segments do not pile up in the detector during a
        // long input.
        decodeDetectorSegments(vad.get(), recognizer.get(), collect);
    });
    // Speech that runs up to the last window has no silence after it to close it. The flush ends
    // that segment, and the drain after it picks it up; without the two, the final words would be
    // lost.
    SherpaOnnxVoiceActivityDetectorFlush(vad.get());
    decodeDetectorSegments(vad.get(), recognizer.get(), collect);
    return out;
}

}  // namespace vesko
