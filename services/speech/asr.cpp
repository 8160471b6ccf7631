#include "services/speech/asr.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/audio/audio.h"
#include "services/audio/audio_wav.h"
#include "services/speech/asr_config.h"
#include "services/speech/hallucination_filter.h"
#include "services/speech/partial_text.h"
#include "services/speech/sample_windows.h"
#include "services/speech/silence_gate.h"
#include "sherpa-onnx/c-api/c-api.h"
#include "services/models/model_check.h"
#include "services/models/model_manager.h"
#include "services/models/model_registry.h"


namespace vesko {
namespace {

OfflineRecognizerHandle ownOffline(const SherpaOnnxOfflineRecognizer* p) {
    return OfflineRecognizerHandle(p, [](const SherpaOnnxOfflineRecognizer* r) { SherpaOnnxDestroyOfflineRecognizer(r); });
}
OnlineRecognizerHandle ownOnline(const SherpaOnnxOnlineRecognizer* p) {
    return OnlineRecognizerHandle(p, [](const SherpaOnnxOnlineRecognizer* r) { SherpaOnnxDestroyOnlineRecognizer(r); });
}
VadHandle ownVad(const SherpaOnnxVoiceActivityDetector* p) {
    return VadHandle(p, [](const SherpaOnnxVoiceActivityDetector* v) { SherpaOnnxDestroyVoiceActivityDetector(v); });
}

// The trimmed text of samples, decoded in a stream of its own.
std::string decodeOffline(const SherpaOnnxOfflineRecognizer* recognizer, const float* samples, int32_t n) {
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples, n);
    SherpaOnnxDecodeOfflineStream(recognizer, stream);
    const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
    std::string text = result && result->text ? trimSpace(result->text) : std::string();
    if (result) SherpaOnnxDestroyOfflineRecognizerResult(result);
    SherpaOnnxDestroyOfflineStream(stream);
    return text;
}

// Pops every finished speech segment of the detector and decodes each in a stream of
// its own. onText gets the trimmed text that passed the filter, with its times in
// seconds on the detector's sample clock. Returns the sample position where the last
// segment popped ended, -1 when there was none.
template <class F>
int64_t decodeDetectorSegments(const SherpaOnnxVoiceActivityDetector* vad, const SherpaOnnxOfflineRecognizer* recognizer,
                               F&& onText) {
    int64_t lastEnd = -1;
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
        SherpaOnnxVoiceActivityDetectorPop(vad);
        if (!seg) continue;
        if (seg->n <= 0) {
            SherpaOnnxDestroySpeechSegment(seg);
            continue;
        }
        std::string text = decodeOffline(recognizer, seg->samples, seg->n);
        lastEnd = static_cast<int64_t>(seg->start) + seg->n;

        double start = static_cast<double>(seg->start) / kSampleRate;
        double end = start + static_cast<double>(seg->n) / kSampleRate;
        SherpaOnnxDestroySpeechSegment(seg);
        if (text.empty() || IsHallucination(text)) continue;
        onText(std::move(text), start, end);
    }
    return lastEnd;
}

}  // namespace

// --- adapters and the sherpa-onnx online stream

namespace {

class AudioServiceInput : public AudioInput {
public:
    explicit AudioServiceInput(AudioService& a) : a_(a) {}
    Result<void> StartRecordingToFile(const std::string& path) override { return a_.StartRecordingToFile(path); }
    Result<void> StopRecording() override { return a_.StopRecording(); }
    Result<std::vector<float>> ConsumeSamples() override { return a_.ConsumeSamples(); }
    Result<std::vector<float>> GetAllSamples() override { return a_.GetAllSamples(); }

private:
    AudioService& a_;
};

class ModelManagerSource : public ModelSource {
public:
    explicit ModelManagerSource(ModelManager& m) : m_(m) {}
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

class SherpaOnlineDecoder : public OnlineDecoder {
public:
    explicit SherpaOnlineDecoder(OnlineRecognizerHandle r)
        : recognizer_(std::move(r)), stream_(SherpaOnnxCreateOnlineStream(recognizer_.get())) {}
    ~SherpaOnlineDecoder() override {
        if (stream_) SherpaOnnxDestroyOnlineStream(stream_);
    }
    SherpaOnlineDecoder(const SherpaOnlineDecoder&) = delete;
    SherpaOnlineDecoder& operator=(const SherpaOnlineDecoder&) = delete;

    void acceptWaveform(const float* samples, size_t n) override {
        SherpaOnnxOnlineStreamAcceptWaveform(stream_, kSampleRate, samples, static_cast<int32_t>(n));
    }
    bool isReady() override { return SherpaOnnxIsOnlineStreamReady(recognizer_.get(), stream_) != 0; }
    void decode() override { SherpaOnnxDecodeOnlineStream(recognizer_.get(), stream_); }
    bool isEndpoint() override { return SherpaOnnxOnlineStreamIsEndpoint(recognizer_.get(), stream_) != 0; }
    std::string text() override {
        const SherpaOnnxOnlineRecognizerResult* r = SherpaOnnxGetOnlineStreamResult(recognizer_.get(), stream_);
        if (!r) return "";
        std::string out = r->text ? r->text : "";
        SherpaOnnxDestroyOnlineRecognizerResult(r);
        return out;
    }
    void reset() override { SherpaOnnxOnlineStreamReset(recognizer_.get(), stream_); }

private:
    OnlineRecognizerHandle recognizer_;
    const SherpaOnnxOnlineStream* stream_;
};

}  // namespace

std::unique_ptr<OnlineDecoder> makeSherpaOnlineDecoder(const OnlineRecognizerHandle& recognizer) {
    return std::make_unique<SherpaOnlineDecoder>(recognizer);
}

// --- ASRService

ASRService::ASRService(PreferencesService& prefs, AudioService& audio, SessionStore& sessions, ModelManager* models,
                       SessionDiarizer* diarizer, shell::EventSink* events)
    : ASRService(prefs, std::make_unique<AudioServiceInput>(audio), sessions,
                 models ? std::make_unique<ModelManagerSource>(*models) : nullptr, diarizer, events) {}

ASRService::ASRService(PreferencesService& prefs, std::unique_ptr<AudioInput> audio, SessionStore& sessions,
                       std::unique_ptr<ModelSource> models, SessionDiarizer* diarizer, shell::EventSink* events)
    : ownedAudio_(std::move(audio)),
      ownedModels_(std::move(models)),
      prefs_(prefs),
      audio_(*ownedAudio_),
      sessions_(sessions),
      models_(ownedModels_.get()),
      events_(events),
      versionCheck_(checkSherpaVersion(SherpaOnnxGetVersionStr(), VESKO_SHERPA_ONNX_VERSION)),
      onlineDecoders_(makeSherpaOnlineDecoder),
      recording_(prefs, audio_, sessions, diarizer, events) {}

ASRService::ASRService(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions, ModelSource* models,
                       SessionDiarizer* diarizer, shell::EventSink* events,
                       std::optional<std::string> libraryVersion)
    : prefs_(prefs),
      audio_(audio),
      sessions_(sessions),
      models_(models),
      events_(events),
      versionCheck_(checkSherpaVersion(libraryVersion.value_or(SherpaOnnxGetVersionStr()), VESKO_SHERPA_ONNX_VERSION)),
      onlineDecoders_(makeSherpaOnlineDecoder),
      recording_(prefs, audio_, sessions, diarizer, events) {}

ASRService::~ASRService() {
    {
        std::lock_guard control(controlMu_);
        if (loop_.joinable()) {
            loop_.request_stop();
            loop_.join();
        }
    }
    recording_.joinDiarizations();
    destroyRecognizers();
}

void ASRService::bindMethods(shell::Binder& b) {
    b.method("StartTranscription", this, &ASRService::StartTranscription);
    b.method("StopTranscription", this, &ASRService::StopTranscription);
    b.method("GetTranscript", this, &ASRService::GetTranscript);
    b.method("IsTranscribing", this, &ASRService::IsTranscribing);
    b.method("TranscribeAudio", this, &ASRService::TranscribeAudio);
}

Result<void> ASRService::ServiceStartup(std::stop_token) {
    if (!versionCheck_) VLOG("[ASR] WARNING: %s", versionCheck_.error().message.c_str());
    recording_.recoverInterrupted();
    VLOG("[ASR] Service started");
    return {};
}

Result<void> ASRService::ServiceShutdown() {
    shuttingDown_ = true;
    if (auto r = StopTranscription(); !r) VLOG("[ASR] Warning: %s", r.error().message.c_str());
    recording_.joinDiarizations();
    destroyRecognizers();
    VLOG("[ASR] Service stopped");
    return {};
}

void ASRService::setOnlineDecoderFactory(OnlineDecoderFactory factory) {
    std::lock_guard control(controlMu_);
    onlineDecoders_ = std::move(factory);
}

void ASRService::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

bool ASRService::isTranscribing() { return IsTranscribing().value_or(false); }

Result<void> ASRService::startTranscription(const std::string& language) {
    auto r = StartTranscription(language);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> ASRService::stopTranscription() {
    auto r = StopTranscription();
    if (!r) return std::unexpected(r.error());
    return {};
}

// --- transcription control

Result<std::string> ASRService::StartTranscription(std::string language) {
    VLOG("[ASR] StartTranscription called (language=%s)", language.c_str());
    std::lock_guard control(controlMu_);
    {
        std::shared_lock lock(mu_);
        if (isTranscribing_) {
            lock.unlock();
            VLOG("[ASR] StartTranscription rejected: already transcribing");
            return fail("already transcribing");
        }
    }

    VLOG("[ASR] Ensuring recognizer is loaded...");
    // Held up to the claim: a batch transcription must not switch the recognizer kind
    // between the load and the start of the task.
    std::unique_lock load(loadMu_);
    if (auto r = loadRecognizerLocked(language); !r) {
        VLOG("[ASR] Failed to load recognizer: %s", r.error().message.c_str());
        return failWrap("failed to load ASR model", r.error());
    }
    resetVAD();

    auto session = recording_.start(language, [this] { return GetTranscript().value_or(std::vector<TranscriptSegment>{}); });
    if (!session) return std::unexpected(session.error());

    {
        std::unique_lock lock(mu_);
        isTranscribing_ = true;
        currentSessionID_ = session->ID;
        segments_.clear();
    }
    vadCarry_.clear();
    silenceThreshold_ = prefs_.get().SilenceThreshold;
    load.unlock();
    loop_ = std::jthread([this, make = onlineDecoders_](std::stop_token st) { transcriptionLoop(st, make); });
    VLOG("[ASR] Transcription started, session: %s", session->ID.c_str());
    return session->ID;
}

Result<std::optional<Session>> ASRService::StopTranscription() {
    VLOG("[ASR] StopTranscription called");
    std::lock_guard control(controlMu_);
    return stopLocked();
}

Result<std::optional<Session>> ASRService::stopLocked() {
    std::string sessionID;
    size_t segmentCount;
    {
        std::unique_lock lock(mu_);
        if (!isTranscribing_) {
            lock.unlock();
            VLOG("[ASR] StopTranscription: not transcribing, ignoring");
            return std::optional<Session>();
        }
        sessionID = currentSessionID_;
        segmentCount = segments_.size();
        isTranscribing_ = false;
    }
    // The session stays the recording's until the stop has saved it.
    struct Release {
        ASRService* s;
        ~Release() {
            std::unique_lock lock(s->mu_);
            s->currentSessionID_.clear();
        }
    } release{this};
    RecordingCoordinator::StopSteps steps;
    // The task ends before anything else touches the detector and the recognizer.
    steps.endLiveTask = [&] {
        loop_.request_stop();
        loop_.join();
        VLOG("[ASR] Stopping transcription for session %s (%zu segments so far)", sessionID.c_str(), segmentCount);
    };
    steps.finalTranscript = [&] {
        VLOG("[ASR] Flushing pending VAD speech...");
        flushPendingSpeech();
        return keptSegments();
    };
    // Nothing would be left to wait for a diarization when the program is ending.
    steps.handOn = !shuttingDown_;
    if (shuttingDown_ && prefs_.get().DiarizationEnabled) {
        VLOG("[ASR] Shutting down: auto-diarization not started for session %s", sessionID.c_str());
    }
    auto stopped = recording_.stop(steps);
    if (loop_.joinable()) steps.endLiveTask();  // the coordinator had no recording to stop
    if (!stopped) {
        VLOG("[ASR] Transcription stopped with an error, session: %s: %s", sessionID.c_str(),
             stopped.error().message.c_str());
        return stopped;
    }
    size_t n = *stopped && (*stopped)->Segments ? (*stopped)->Segments->size() : 0;
    VLOG("[ASR] Transcription stopped, session: %s, segments: %zu", sessionID.c_str(), n);
    return stopped;
}

std::vector<TranscriptSegment> ASRService::keptSegments() const {
    std::vector<TranscriptSegment> kept;
    std::shared_lock lock(mu_);
    kept.reserve(segments_.size());
    for (const auto& s : segments_) {
        if (!IsHallucination(s.Text)) kept.push_back(s);
    }
    return kept;
}

Result<std::vector<TranscriptSegment>> ASRService::GetTranscript() const {
    std::shared_lock lock(mu_);
    return segments_;
}

std::string ASRService::recordingSessionID() const {
    std::shared_lock lock(mu_);
    return currentSessionID_;
}

Result<bool> ASRService::IsTranscribing() const {
    std::shared_lock lock(mu_);
    return isTranscribing_;
}

// --- the transcription task

void ASRService::transcriptionLoop(std::stop_token stop, OnlineDecoderFactory makeDecoder) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    std::mutex m;
    std::condition_variable_any cv;
    uint64_t offset = 0;
    pthread_setname_np(pthread_self(), "asr-transcribe");  // for top, debuggers and the bench
    StreamingState streaming;
    streaming.makeDecoder = std::move(makeDecoder);
    partial_.reset();

    Clock::time_point tick = Clock::now() + kPeriod;
    for (;;) {
        {
            std::unique_lock l(m);
            cv.wait_until(l, stop, tick, [] { return false; });
        }
        if (stop.stop_requested()) break;

        auto batch = audio_.ConsumeSamples();
        if (batch && !batch->empty()) {
            OnlineRecognizerHandle online;
            {
                std::shared_lock lock(mu_);
                online = onlineRecognizer_;
            }
            if (online) {
                processStreaming(*batch, offset, online, streaming);
            } else {
                processOfflineWithVAD(*batch, offset);
            }
            offset += batch->size();
        }

        // Ticks on a fixed grid; ticks missed during a long cycle make one immediate
        // cycle, not one each.
        Clock::time_point next = tick + kPeriod;
        Clock::time_point now = Clock::now();
        if (next <= now) next += kPeriod * ((now - next) / kPeriod);
        tick = next;
    }
    partial_.stop();
}

void ASRService::processStreaming(const std::vector<float>& batch, uint64_t offset,
                                  const OnlineRecognizerHandle& recognizer, StreamingState& state) {
    if (!state.decoder || state.recognizer != recognizer.get()) {
        state.decoder = state.makeDecoder(recognizer);
        state.recognizer = recognizer.get();
        state.utteranceStart = offset;
    }
    OnlineDecoder& d = *state.decoder;
    d.acceptWaveform(batch.data(), batch.size());
    while (d.isReady()) d.decode();
    if (!d.isEndpoint()) {
        partial_.streamingText(d.text());
        return;
    }
    std::string text = trimSpace(d.text());
    uint64_t end = offset + batch.size();
    if (!text.empty() && !IsHallucination(text)) {
        addSegment(std::move(text), "", static_cast<double>(state.utteranceStart) / kSampleRate,
                   static_cast<double>(end) / kSampleRate);
    }
    partial_.utteranceEnded();
    d.reset();
    state.utteranceStart = end;
}

void ASRService::processOfflineWithVAD(const std::vector<float>& batch, uint64_t /*offset*/) {
    OfflineRecognizerHandle recognizer;
    VadHandle vad;
    {
        std::shared_lock lock(mu_);
        recognizer = offlineRecognizer_;
        vad = vad_;
    }
    if (!recognizer || !vad) return;
    SilenceGate gate(silenceThreshold_, kVadWindowSize);
    forEachWholeWindow(vadCarry_, batch, kVadWindowSize, [&](const float* window) {
        const float* given = gate(window);
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), given, kVadWindowSize);
        partial_.detectorInput(given, kVadWindowSize);
    });
    int64_t ended = decodeDetectorSegments(
        vad.get(), recognizer.get(),
        [&](std::string text, double start, double end) { addSegment(std::move(text), "", start, end); });
    if (ended >= 0) partial_.detectorSegmentEnded(static_cast<uint64_t>(ended));
    partial_.afterDetector(SherpaOnnxVoiceActivityDetectorDetected(vad.get()) != 0, [&](const std::vector<float>& s) {
        return decodeOffline(recognizer.get(), s.data(), static_cast<int32_t>(s.size()));
    });
}

void ASRService::flushPendingSpeech() {
    OfflineRecognizerHandle recognizer;
    VadHandle vad;
    {
        std::shared_lock lock(mu_);
        recognizer = offlineRecognizer_;
        vad = vad_;
    }
    if (!recognizer || !vad) return;
    // The samples that came after the task's last cycle, then the last part-window.
    std::vector<float> rest = audio_.ConsumeSamples().value_or(std::vector<float>());
    rest.insert(rest.begin(), vadCarry_.begin(), vadCarry_.end());
    vadCarry_.clear();
    SilenceGate gate(silenceThreshold_, kVadWindowSize);
    forEachWindow(rest, kVadWindowSize, [&](const float* window) {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), gate(window), kVadWindowSize);
    });
    SherpaOnnxVoiceActivityDetectorFlush(vad.get());
    decodeDetectorSegments(vad.get(), recognizer.get(),
                           [&](std::string text, double start, double end) { addSegment(std::move(text), "", start, end); });
}

void ASRService::addSegment(std::string text, std::string speakerID, double start, double end) {
    TranscriptSegment seg{std::move(text), start, end, std::move(speakerID)};
    {
        std::unique_lock lock(mu_);
        segments_.push_back(seg);
    }
    emit("asr:segment", toJson(seg));
}

// --- loading

ASRService::Loaded ASRService::loaded() const {
    std::shared_lock lock(mu_);
    return {offlineRecognizer_ != nullptr, onlineRecognizer_ != nullptr, vad_ != nullptr, loadedModelID_,
            loadedLanguage_};
}

Result<void> ASRService::ensureRecognizerLoaded(const std::string& language) {
    std::lock_guard load(loadMu_);
    return loadRecognizerLocked(language);
}

Result<void> ASRService::loadRecognizerLocked(const std::string& requestedLanguage) {
    if (!versionCheck_) return versionCheck_;

    Preferences p = prefs_.get();
    ModelKind kind = modelKindOf(p.ASRModelID);
    bool streaming = kind == ModelKind::Streaming;
    std::string language = chosenLanguage(kind, requestedLanguage, p.Language);
    bool sameKind, sameChoice, live;
    {
        std::shared_lock lock(mu_);
        sameKind = streaming ? onlineRecognizer_ != nullptr : offlineRecognizer_ != nullptr;
        sameChoice = loadedModelID_ == p.ASRModelID && loadedLanguage_ == language;
        live = isTranscribing_;
    }
    if (sameKind && sameChoice) return {};
    if (live) {
        // The running transcription uses the loaded recognizer and detector to the end; a
        // batch meanwhile shares them when they are of the kind it needs.
        if (sameKind) return {};
        return fail("cannot switch to model " + p.ASRModelID + " while a transcription is running");
    }

    destroyRecognizers();
    if (!models_) return fail("model manager not set");
    if (!models_->IsModelInstalled(p.ASRModelID)) {
        return fail(strf("ASR model %s is not installed, please download it first", quote(p.ASRModelID).c_str()));
    }
    if (auto r = models_->EnsureVADModel(); !r) return failWrap("failed to ensure VAD model", r.error());

    std::string modelRoot = models_->GetModelPath(p.ASRModelID);
    if (streaming) return loadStreamingRecognizer(modelRoot, p.ASRModelID);
    return loadOfflineRecognizer(modelRoot, p.ASRModelID, language);
}

Result<void> ASRService::loadOfflineRecognizer(const std::string& modelRoot, const std::string& modelID,
                                               const std::string& language) {
    auto extractedDir = models_->registryExtractedDir(modelID);
    if (!extractedDir) return fail("unknown model: " + modelID);
    ModelKind kind = modelKindOf(modelID);
    ModelFiles files = modelFilesFor(kind, joinPath(modelRoot, *extractedDir), *extractedDir);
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
            lang.clear();
        }
    } else if (auto r = checkOfflineTransducerModel(files.encoder, files.decoder, files.joiner, files.tokens); !r) {
        return refused(r.error());
    }

    auto cfg = buildOfflineConfig(kind, files, lang);
    OfflineRecognizerHandle recognizer;
    if (const auto* p = SherpaOnnxCreateOfflineRecognizer(&cfg->c)) recognizer = ownOffline(p);
    if (!recognizer) return fail("failed to create offline recognizer for model " + modelID);

    VadHandle vad = createDetector(30.0f);
    if (!vad) return fail("failed to create VAD");  // the new recognizer goes with its handle

    {
        std::unique_lock lock(mu_);
        offlineRecognizer_ = std::move(recognizer);
        vad_ = std::move(vad);
        loadedModelID_ = modelID;
        loadedLanguage_ = language;
    }
    VLOG("[ASR] Loaded offline recognizer: %s", modelID.c_str());
    return {};
}

Result<void> ASRService::loadStreamingRecognizer(const std::string& modelRoot, const std::string& modelID) {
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
        loadedModelID_ = modelID;
        loadedLanguage_.clear();
    }
    VLOG("[ASR] Loaded streaming recognizer: %s", modelID.c_str());
    return {};
}

std::unique_ptr<VadConfig> ASRService::vadConfigFromPreferences() const {
    std::string path = joinPath(*prefs_.GetModelsDir(), "silero_vad.onnx");
    return buildVadConfig(path, prefs_.get().MinSpeechDuration);
}

VadHandle ASRService::createDetector(float bufferSeconds) const {
    auto cfg = vadConfigFromPreferences();
    if (auto r = checkSileroVadModel(cfg->c.silero_vad.model); !r) {
        VLOG("[ASR] Model check failed: %s", r.error().message.c_str());
        return nullptr;
    }
    if (const auto* p = SherpaOnnxCreateVoiceActivityDetector(&cfg->c, bufferSeconds)) return ownVad(p);
    return nullptr;
}

void ASRService::destroyRecognizers() {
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
    VadHandle old;
    {
        std::unique_lock lock(mu_);
        old = std::move(vad_);
        vad_ = fresh;
    }
    if (fresh) {
        VLOG("[ASR] VAD reset complete");
    } else {
        VLOG("[ASR] WARNING: Failed to recreate VAD during reset");
    }
}

Result<std::vector<TranscriptSegment>> ASRService::TranscribeAudio(std::vector<float> samples, std::string language) {
    if (auto r = ensureRecognizerLoaded(language); !r) return std::unexpected(r.error());
    OfflineRecognizerHandle recognizer;
    {
        std::shared_lock lock(mu_);
        recognizer = offlineRecognizer_;
    }
    if (!recognizer) return fail("no offline recognizer loaded");
    VadHandle vad = createDetector(60.0f);
    if (!vad) return fail("failed to create VAD for batch transcription");

    std::vector<TranscriptSegment> out;
    auto collect = [&](std::string text, double start, double end) {
        out.push_back({std::move(text), start, end, ""});
    };
    SilenceGate gate(prefs_.get().SilenceThreshold, kVadWindowSize);
    forEachWindow(samples, kVadWindowSize, [&](const float* window) {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), gate(window), kVadWindowSize);
        decodeDetectorSegments(vad.get(), recognizer.get(), collect);
    });
    SherpaOnnxVoiceActivityDetectorFlush(vad.get());
    decodeDetectorSegments(vad.get(), recognizer.get(), collect);
    return out;
}

}  // namespace vesko
