#pragma once
// Speaker diarization with sherpa-onnx (segmentation, embeddings, clustering) over a
// whole recording, and the voice profiles that put names on the speakers it finds.
// One service, its jobs in files of their own: diarization.cpp (the service and the
// stored sessions), diarization_pipeline.cpp, speaker_embeddings.cpp,
// voice_profile_store.cpp.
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
#include "services/speakers/diarizer.h"
#include "services/speakers/speaker_labels.h"
#include "services/speakers/voice_profile.h"
#include "services/models/model_manager.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_store.h"
#include "services/sessions/session_record.h"
#include "shell/service.h"

// The native library's types, opaque here; only diarization.cpp sees their definitions.
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxSpeakerEmbeddingManager;
struct SherpaOnnxOfflineSpeakerDiarization;

namespace vesko {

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

class DiarizationService : public shell::Service, public SessionDiarizer {
public:
    using Clock = std::function<Timestamp()>;
    // clock gives the creation time of voice profiles; without one, local time.
    DiarizationService(PreferencesService& prefs, ModelManager& models, SessionStore& sessions, Clock clock = {});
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
    // speakerID: the speaker's id or its label. Gives the speaker the label newName (the
    // store's RenameSpeaker); the segments keep the id.
    Result<void> RenameSpeaker(std::string sessionID, std::string speakerID, std::string newName);
    Result<SpeakerIdentity> IdentifySpeaker(std::vector<float> samples);
    Result<std::map<std::string, std::string>> MatchSpeakers(std::map<std::string, std::vector<float>> embeddings);

private:
    // Tests reach the internal steps through it (tests/unit/diarization_probe.h).
    friend class DiarizationServiceProbe;

    static constexpr size_t kMinProfileSamples = 16000;  // 1 s

    // Labels the speakers whose voice matches a profile with the profile's name. raw are
    // the numbered pipeline spans the speakers were made from. Takes mu_ for reading;
    // call without it.
    void matchDiarizedSpeakers(std::vector<Speaker>& speakers, const std::vector<float>& samples,
                               const std::vector<RawSegment>& raw);
    // The pipeline over samples: spans in start order, speakers numbered by first
    // appearance; empty when it finds nobody.
    Result<std::vector<RawSegment>> cluster(const std::vector<float>& samples, const Preferences& p,
                                            const std::string& sessionID);
    // Gives segments without a source the one the session's levels file tells, if any.
    void fillSourcesFromLevels(const std::string& sessionID, std::vector<TranscriptSegment>& transcript);
    // Speakers by source (speaker_sides.h): the far side and the microphone side each
    // clustered alone; one diarization segment per attributed transcript segment.
    Result<DiarizationResult> diarizeBySide(const std::string& sessionID, const std::vector<float>& samples,
                                            const std::vector<TranscriptSegment>& transcript, const Preferences& p);
    // Loads the extractor and the manager once. Takes mu_ for writing; call without it.
    Result<void> ensureEmbeddingExtractor();
    bool extractorLoaded() const;

    std::string embeddingModelPath() const;
    std::string segmentationModelPath() const;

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
    // A new identifier from the time (timeID): the first of its second that no profile
    // and no file has. Call with mu_ held for writing.
    Result<std::string> newProfileID(const Timestamp& created) const;
    // Call with mu_ held.
    std::vector<const VoiceProfile*> profileList() const;
    // Whether a profile of another identifier was read from file. Call with mu_ held.
    bool fileOfAnotherProfile(const std::string& file) const;

    PreferencesService& prefs_;
    ModelManager& models_;
    SessionStore& sessions_;
    Clock clock_;

    // Lock order: mu_, then nativeMu_, then (only to read them) the preferences' lock.
    mutable std::shared_mutex mu_;  // guards the four below
    std::unordered_map<std::string, VoiceProfile> profiles_;
    // The file names a profile was read from at start, when not "<id>.json" alone: a
    // deletion removes those, or the profile comes back at the next start.
    std::unordered_map<std::string, std::vector<std::string>> profileFiles_;
    // A copy taken under mu_ keeps the extractor alive for a computation without the lock.
    ExtractorHandle extractor_;
    ManagerHandle embManager_{nullptr, nullptr};

    // One native computation (extractor stream, manager search) at a time.
    std::mutex nativeMu_;
};

}  // namespace vesko
