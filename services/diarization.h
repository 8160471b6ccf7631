#pragma once
// Speaker diarization with sherpa-onnx (segmentation, embeddings, clustering) over a
// whole recording, and the voice profiles that put names on the speakers it finds.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/rfc3339.h"
#include "services/diarizer.h"
#include "services/model_manager.h"
#include "services/preferences.h"
#include "services/session.h"
#include "services/session_record.h"
#include "shell/service.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {

// An enrolled speaker: a name and the embedding of a sample of their voice.
struct VoiceProfile {
    std::string ID;
    std::string Name;
    std::vector<float> Embedding;
    Timestamp CreatedAt;

    bool operator==(const VoiceProfile&) const = default;
};

Json toJson(const VoiceProfile& p);
Result<void> fromJson(const Json& j, VoiceProfile& p);
// The bytes of voice-profiles/<id>.json. Every embedding number reads back as the same
// 32-bit value. Fails for a NaN or infinite number.
Result<std::string> encodeVoiceProfile(const VoiceProfile& p);
Result<VoiceProfile> decodeVoiceProfile(std::string_view bytes);

// On the page's side a diarization is the pair [segments, speakers].
Json toJson(const DiarizationResult& r);
Result<void> fromJson(const Json& j, DiarizationResult& r);

// IdentifySpeaker's answer; [name, similarity] on the page's side.
struct SpeakerIdentity {
    std::string Name;
    double Similarity = 0;

    bool operator==(const SpeakerIdentity&) const = default;
};
Json toJson(const SpeakerIdentity& s);
Result<void> fromJson(const Json& j, SpeakerIdentity& s);

// One span of the pipeline's result: seconds from the start, the clustering's index.
struct RawSegment {
    float start = 0;
    float end = 0;
    int speaker = 0;
};

// Renumbers the clustering's indices in order of first appearance (the first speaker
// heard is 0), so that a result never skips a number. segments in start order.
std::vector<RawSegment> numberByFirstAppearance(std::vector<RawSegment> segments);
// Diarization segments (empty text, speaker-N) and one speaker per index (speaker-N,
// "Speaker N+1"), in index order.
DiarizationResult labelSegments(const std::vector<RawSegment>& segments);

// Widened to 64 bits; 0 for lengths that differ or are 0, or a zero vector.
double cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

struct ProfileMatch {
    const VoiceProfile* profile = nullptr;
    double similarity = -1;
};
// The profile most similar to embedding, counting only similarities strictly above
// threshold; among equals the first met. profile null when none qualifies.
ProfileMatch bestProfile(const std::vector<float>& embedding, const std::vector<const VoiceProfile*>& profiles,
                         double threshold);

// The clustering of the first pass: by threshold (0 clusters) whenever the threshold is
// one the library accepts, else into maxSpeakers clusters.
struct Clustering {
    int numClusters = 0;
    float threshold = 0;
};
Clustering firstClustering(const Preferences& p);

class DiarizationService : public shell::Service, public SessionDiarizer {
public:
    using Clock = std::function<Timestamp()>;
    // clock gives the creation time of voice profiles; without one, local time.
    DiarizationService(PreferencesService& prefs, ModelManager& models, SessionService& sessions, Clock clock = {});
    ~DiarizationService() override;

    std::string serviceName() const override { return "DiarizationService"; }
    void bindMethods(shell::Binder& b) override;
    // Loads the voice profiles.
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Frees the extractor and the manager.
    Result<void> ServiceShutdown() override;

    Result<DiarizationResult> DiarizeSession(const std::string& sessionID, const std::vector<float>& samples) override;
    Result<std::vector<Speaker>> DiarizeExistingSession(std::string sessionID);

    Result<VoiceProfile> CreateVoiceProfile(std::string name, std::vector<float> samples);
    Result<VoiceProfile> CreateVoiceProfileFromSession(std::string sessionID, std::string speakerID, std::string name);
    Result<std::vector<VoiceProfile>> ListVoiceProfiles();
    Result<void> DeleteVoiceProfile(std::string id);
    Result<void> RenameSpeaker(std::string sessionID, std::string speakerID, std::string newName);
    Result<SpeakerIdentity> IdentifySpeaker(std::vector<float> samples);
    Result<std::map<std::string, std::string>> MatchSpeakers(std::map<std::string, std::vector<float>> embeddings);

    // --- internal steps; public for tests.

    // Puts profile names on matching speakers. segments are the numbered pipeline spans
    // the two lists were made from. Takes mu_ for reading; call without it.
    void matchDiarizedSpeakers(std::vector<TranscriptSegment>& segments, std::vector<Speaker>& speakers,
                               const std::vector<float>& samples, const std::vector<RawSegment>& raw);
    // Loads the extractor and the manager once. Takes mu_ for writing; call without it.
    Result<void> ensureEmbeddingExtractor();
    bool extractorLoaded() const;

    std::string embeddingModelPath() const;
    std::string segmentationModelPath() const;

private:
    using ExtractorHandle = std::shared_ptr<const SherpaOnnxSpeakerEmbeddingExtractor>;
    using ManagerHandle = std::unique_ptr<const SherpaOnnxSpeakerEmbeddingManager,
                                          void (*)(const SherpaOnnxSpeakerEmbeddingManager*)>;

    // Runs the pipeline once: the spans in start order, or nullopt when the library
    // gives no result.
    std::optional<std::vector<RawSegment>> runPipeline(const SherpaOnnxOfflineSpeakerDiarization* sd,
                                                       const std::vector<float>& samples);
    // The embedding of samples; nullopt when the stream is not ready. Takes nativeMu_.
    std::optional<std::vector<float>> computeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor* extractor,
                                                       const std::vector<float>& samples);
    // Drops the extractor and the manager. Takes mu_ for writing.
    void releaseNative();
    // Call without mu_: reads the directory, then takes mu_ for writing.
    void loadProfiles();
    Result<void> saveProfile(const VoiceProfile& p);
    std::string profilesDir() const;
    // A new identifier from the time: YYYYMMDD-HHMMSS, "-02", "-03", ... when taken.
    // Call with mu_ held for writing.
    std::string newProfileID(const Timestamp& created) const;
    // Call with mu_ held.
    std::vector<const VoiceProfile*> profileList() const;

    PreferencesService& prefs_;
    ModelManager& models_;
    SessionService& sessions_;
    Clock clock_;

    // Lock order: mu_, then nativeMu_, then (only to read them) the preferences' lock.
    mutable std::shared_mutex mu_;  // guards the three below
    std::unordered_map<std::string, VoiceProfile> profiles_;
    // A copy taken under mu_ keeps the extractor alive for a computation without the lock.
    ExtractorHandle extractor_;
    ManagerHandle embManager_{nullptr, nullptr};

    // One native computation (extractor stream, manager search) at a time.
    std::mutex nativeMu_;
};

}  // namespace vesko

namespace vesko::codec {

// A JSON object of the page's keys.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m) out[k] = Codec<T>::encode(v);
        return out;
    }
    static Result<void> decode(const Json& in, std::map<std::string, T>& out) {
        out.clear();
        if (in.is_null()) return {};
        if (!in.is_object()) return fail(strf("expected an object, got %s", jsonTypeName(in)));
        for (const auto& [k, v] : in.items()) {
            T item{};
            if (auto r = Codec<T>::decode(v, item); !r) return fail(strf("key %s: %s", quote(k).c_str(), r.error().message.c_str()));
            out[k] = std::move(item);
        }
        return {};
    }
};

}  // namespace vesko::codec
