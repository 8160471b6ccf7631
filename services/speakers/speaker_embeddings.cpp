// Voice embeddings: the extractor and the manager that searches the profiles, loaded
// once; naming diarized speakers, identifying a voice, matching embeddings to profiles.
#include <algorithm>
#include <climits>
#include <map>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "services/models/model_check.h"
#include "services/speakers/diarization.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {
namespace {

// Below this a voice is not compared: matchDiarizedSpeakers passes over the speaker,
// IdentifySpeaker returns an error.
constexpr size_t kMinMatchSamples = 1600;  // 0.1 s

struct StreamDeleter {
    void operator()(const SherpaOnnxOnlineStream* p) const { SherpaOnnxDestroyOnlineStream(p); }
};
// The library allocated the vector, so it must free it; delete[] would be wrong here.
struct EmbeddingDeleter {
    void operator()(const float* p) const { SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(p); }
};

// The result points into model and does not own the text. The caller's string must outlive its
// use, so do not pass a temporary and keep the config.
SherpaOnnxSpeakerEmbeddingExtractorConfig extractorConfig(const std::string& model) {
    SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
    c.model = model.c_str();
    c.num_threads = 2;
    c.debug = 0;
    c.provider = "cpu";
    return c;
}

}  // namespace

// The extractor is moved out under the lock and released after it, so threads waiting for mu_ do
// not wait for the library to free it. The manager has no other owner and is searched under mu_,
// so it can be freed at once.
void DiarizationService::releaseNative() {
    ExtractorHandle extractor;
    {
        std::unique_lock lock(mu_);
        extractor = std::move(extractor_);
        embManager_.reset();
    }
    // Freed here, or by a profile computation that still holds a copy when it ends.
}

// Tells the state at this moment only; another thread may load or release the extractor as soon as
// the lock is gone.
bool DiarizationService::extractorLoaded() const {
    std::shared_lock lock(mu_);
    return extractor_ != nullptr;
}

// The write lock is held for the whole load, so two callers at once load the models one time: the
// second waits and then finds extractor_ set. Whoever holds mu_ already, even for reading, would
// block forever here.
Result<void> DiarizationService::ensureEmbeddingExtractor() {
    std::unique_lock lock(mu_);
    if (extractor_) return {};
    std::string model = embeddingModelPath();
    // Until the extractor is stored below, a failure leaves extractor_ null, and a later call
    // tries again, for example after the model was downloaded.
    if (!fileExists(model)) return fail("embedding model not found at " + model);
    // Checked before the library opens the file, because some faults in a model make it end the
    // process instead of returning null.
    if (auto r = checkSpeakerEmbeddingModel(model); !r) {
        VLOGT(Diarization, "Model check failed: %s", r.error().message.c_str());
        return fail("failed to create speaker embedding extractor");
    }
    auto cfg = extractorConfig(model);
    const SherpaOnnxSpeakerEmbeddingExtractor* raw = SherpaOnnxCreateSpeakerEmbeddingExtractor(&cfg);
    if (!raw) return fail("failed to create speaker embedding extractor");
    extractor_ = ExtractorHandle(raw, [](const SherpaOnnxSpeakerEmbeddingExtractor* e) {
        SherpaOnnxDestroySpeakerEmbeddingExtractor(e);
    });

    int dim = SherpaOnnxSpeakerEmbeddingExtractorDim(raw);
    const SherpaOnnxSpeakerEmbeddingManager* manager = SherpaOnnxCreateSpeakerEmbeddingManager(dim);
    if (!manager) return fail("failed to create speaker embedding manager");
    // The deleter is a function pointer held in the handle, as the header knows the type only by
    // its declaration.
    embManager_ = ManagerHandle(manager, SherpaOnnxDestroySpeakerEmbeddingManager);
    for (const auto& [id, p] : profiles_) {
        // Add gets a bare pointer and reads dim floats from it, so a shorter embedding would be
        // read past its end. With dim 192, a profile of 256 values is left out of the manager but
        // stays in profiles_.
        if (static_cast<int>(p.Embedding.size()) == dim) {
            SherpaOnnxSpeakerEmbeddingManagerAdd(manager, p.Name.c_str(), p.Embedding.data());
        }
    }
    VLOGT(Diarization, "Speaker embedding extractor loaded (dim=%d)", dim);
    return {};
}

// Three outcomes: nullopt when there is no stream or too little audio, an empty vector when the
// library computes nothing, else dim values. Callers may hold mu_ but not nativeMu_, which is not
// recursive. The caller also keeps the extractor alive and the sample count within 32 bits.
std::optional<std::vector<float>> DiarizationService::computeEmbedding(
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor, const std::vector<float>& samples) {
    // Declared first and so released last: the stream and the library's vector are freed while it
    // is still held.
    std::lock_guard native(nativeMu_);
    std::unique_ptr<const SherpaOnnxOnlineStream, StreamDeleter> stream(
        SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor));
    if (!stream) return std::nullopt;
    SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
    if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor, stream.get())) return std::nullopt;
    int dim = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor);
    std::unique_ptr<const float, EmbeddingDeleter> v(
        SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor, stream.get()));
    if (!v || dim <= 0) return std::vector<float>{};
    return std::vector<float>(v.get(), v.get() + dim);
}

// Naming is a bonus to diarization, so problems here are logged or passed over and the speakers
// keep their labels.
void DiarizationService::matchDiarizedSpeakers(std::vector<Speaker>& speakers, const std::vector<float>& samples,
                                               const std::vector<RawSegment>& raw) {
    {
        // This lock must end before ensureEmbeddingExtractor asks for mu_ for writing. Without
        // profiles the method returns here and the model is not loaded.
        std::shared_lock lock(mu_);
        if (profiles_.empty()) return;
    }
    if (auto r = ensureEmbeddingExtractor(); !r) {
        VLOGT(Diarization, "Cannot match speakers: %s", r.error().message.c_str());
        return;
    }
    double threshold = prefs_.get().ClusterThreshold;

    // All spans of a speaker are joined into one buffer, which gives one embedding per speaker and
    // lets short spans count together.
    std::map<int, std::vector<float>> audio;
    auto total = static_cast<int64_t>(samples.size());
    for (const auto& s : raw) {
        // A span from 1.5 s to 2.5 s covers samples 24000 up to 40000; in a recording of 36000
        // samples it is clipped to 12000 samples.
        auto first = std::max<int64_t>(0, static_cast<int64_t>(s.start * static_cast<float>(kSampleRate)));
        auto end = std::min<int64_t>(total, static_cast<int64_t>(s.end * static_cast<float>(kSampleRate)));
        // Skipped before audio[s.speaker] is touched, which would create an empty entry.
        if (first >= end) continue;
        auto& buf = audio[s.speaker];
        buf.insert(buf.end(), samples.begin() + first, samples.begin() + end);
    }

    std::shared_lock lock(mu_);
    if (!extractor_) return;  // shut down meanwhile
    // The pointers lead into profiles_, so the shared lock stays until the last name is copied.
    // Creating or deleting a profile waits that long.
    std::vector<const VoiceProfile*> profiles = profileList();
    for (const auto& [index, buf] : audio) {
        if (buf.size() < kMinMatchSamples) continue;
        auto embedding = computeEmbedding(extractor_.get(), buf);
        if (!embedding) continue;
        ProfileMatch best = bestProfile(*embedding, profiles, threshold);
        if (!best.profile) continue;
        // The name is the speaker's label; its segments keep the id.
        const std::string id = speakerID(index);
        // index comes from the renumbered spans, the same numbers the speakers' ids were made
        // from.
        for (auto& sp : speakers) {
            if (sp.ID == id) sp.Label = best.profile->Name;
        }
        VLOGT(Diarization, "Matched speaker %d to profile '%s' (score: %.3f)", index, best.profile->Name.c_str(),
             best.similarity);
    }
}

// Computes the embedding without mu_, then searches the manager under it. An unknown voice is no
// error: it gives an empty name and similarity 0.
Result<SpeakerIdentity> DiarizationService::IdentifySpeaker(std::vector<float> samples) {
    if (samples.size() < kMinMatchSamples) return fail("not enough audio for speaker identification");
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return fail("sample too long for speaker identification");
    if (auto r = ensureEmbeddingExtractor(); !r) return std::unexpected(r.error());
    auto threshold = static_cast<float>(prefs_.get().ClusterThreshold);

    ExtractorHandle extractor;
    {
        std::shared_lock lock(mu_);
        // A copy of the handle keeps the extractor alive if a shutdown comes during the
        // computation, and profiles can be changed meanwhile. Without a manager the copy stays
        // null and the call fails before computing.
        if (embManager_) extractor = extractor_;
    }
    if (!extractor) return fail("embedding extractor not initialized");
    auto embedding = computeEmbedding(extractor.get(), samples);
    if (!embedding) return fail("not enough audio data to compute embedding");
    if (embedding->empty()) return fail("failed to extract speaker embedding");

    // The manager is searched under mu_, so a deletion or a shutdown never changes or
    // frees it during the search.
    std::shared_lock lock(mu_);
    // Looked at again, since mu_ was free during the computation and a shutdown may have dropped
    // the manager.
    if (!embManager_) return fail("embedding extractor not initialized");
    std::string name;
    {
        std::lock_guard native(nativeMu_);
        const char* found = SherpaOnnxSpeakerEmbeddingManagerSearch(embManager_.get(), embedding->data(), threshold);
        if (!found) return SpeakerIdentity{};
        // Copied before the next line frees the library's text.
        name = found;
        SherpaOnnxSpeakerEmbeddingManagerFreeSearch(found);
    }
    // The search returns just a name, so the score is computed here from the profile that bears
    // it.
    for (const auto& [id, p] : profiles_) {
        if (p.Name == name) return SpeakerIdentity{name, cosineSimilarity(*embedding, p.Embedding)};
    }
    return SpeakerIdentity{name, 0};
}

// Works on embeddings the caller already has, so neither the extractor nor nativeMu_ is needed. A
// key without a good enough profile is left out: if of "a" and "b" only "a" matches, the answer
// holds "a" alone.
Result<std::map<std::string, std::string>> DiarizationService::MatchSpeakers(
    std::map<std::string, std::vector<float>> embeddings) {
    double threshold = prefs_.get().ClusterThreshold;
    // Held to the end, because the profile pointers are used until the last name is copied into
    // out.
    std::shared_lock lock(mu_);
    std::vector<const VoiceProfile*> profiles = profileList();
    std::map<std::string, std::string> out;
    for (const auto& [key, embedding] : embeddings) {
        ProfileMatch best = bestProfile(embedding, profiles, threshold);
        if (best.profile) out[key] = best.profile->Name;
    }
    return out;
}

}  // namespace vesko
