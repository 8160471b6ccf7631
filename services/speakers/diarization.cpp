#include "services/speakers/diarization.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/samples.h"
#include "core/record.h"
#include "core/strings.h"
#include "services/models/model_check.h"
#include "services/models/model_registry.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {
namespace {

constexpr size_t kMinMatchSamples = 1600;     // 0.1 s
constexpr size_t kMinProfileSamples = 16000;  // 1 s
constexpr int kMaxProfilesPerSecond = 99;

// --- owners of the library's objects, so every path frees them

struct PipelineDeleter {
    void operator()(const SherpaOnnxOfflineSpeakerDiarization* p) const { SherpaOnnxDestroyOfflineSpeakerDiarization(p); }
};
using Pipeline = std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, PipelineDeleter>;

struct ResultDeleter {
    void operator()(const SherpaOnnxOfflineSpeakerDiarizationResult* p) const {
        SherpaOnnxOfflineSpeakerDiarizationDestroyResult(p);
    }
};
struct SegmentsDeleter {
    void operator()(const SherpaOnnxOfflineSpeakerDiarizationSegment* p) const {
        SherpaOnnxOfflineSpeakerDiarizationDestroySegment(p);
    }
};
struct StreamDeleter {
    void operator()(const SherpaOnnxOnlineStream* p) const { SherpaOnnxDestroyOnlineStream(p); }
};
struct EmbeddingDeleter {
    void operator()(const float* p) const { SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(p); }
};

// The pipeline configuration with the strings it points to.
struct PipelineConfig {
    std::string segmentation, embedding;
    SherpaOnnxOfflineSpeakerDiarizationConfig c{};

    PipelineConfig(std::string seg, std::string emb, Clustering clustering)
        : segmentation(std::move(seg)), embedding(std::move(emb)) {
        c.segmentation.pyannote.model = segmentation.c_str();
        c.segmentation.num_threads = 2;
        c.segmentation.debug = 0;
        c.segmentation.provider = "cpu";
        c.embedding.model = embedding.c_str();
        c.embedding.num_threads = 2;
        c.embedding.debug = 0;
        c.embedding.provider = "cpu";
        c.clustering.num_clusters = clustering.numClusters;
        c.clustering.threshold = clustering.threshold;
        c.min_duration_on = 0.3f;
        c.min_duration_off = 0.3f;
    }
    PipelineConfig(const PipelineConfig&) = delete;
    PipelineConfig& operator=(const PipelineConfig&) = delete;
};

SherpaOnnxSpeakerEmbeddingExtractorConfig extractorConfig(const std::string& model) {
    SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
    c.model = model.c_str();
    c.num_threads = 2;
    c.debug = 0;
    c.provider = "cpu";
    return c;
}

// A speaker is named by its identifier or by its label: the page knows speakers by label.
// An empty label names nobody.
bool namesSpeaker(const Speaker& sp, const std::string& key) {
    return sp.ID == key || (!sp.Label.empty() && sp.Label == key);
}

// The speaker keys that a speaker's segments may carry: the key given, and the identifier
// and current label of the speakers it names. A rename writes the name into the segments,
// so after one the segments answer only to the label, and the list only to the identifier.
std::set<std::string> segmentKeysOf(const Session& s, const std::string& key) {
    std::set<std::string> keys{key};
    for (const auto& sp : s.Speakers) {
        if (!namesSpeaker(sp, key)) continue;
        keys.insert(sp.ID);
        if (!sp.Label.empty()) keys.insert(sp.Label);
    }
    return keys;
}

}  // namespace

// --- records

Json toJson(const DiarizationResult& r) {
    Json segs = Json::array(), spk = Json::array();
    for (const auto& s : r.segments) segs.push_back(toJson(s));
    for (const auto& s : r.speakers) spk.push_back(toJson(s));
    return Json::array({std::move(segs), std::move(spk)});
}

Result<void> fromJson(const Json& j, DiarizationResult& r) {
    if (j.is_null()) return {};
    if (!j.is_array() || j.size() != 2) return fail("expected [segments, speakers]");
    if (auto x = codec::Codec<std::vector<TranscriptSegment>>::decode(j[0], r.segments); !x) return x;
    return codec::Codec<std::vector<Speaker>>::decode(j[1], r.speakers);
}

Json toJson(const SpeakerIdentity& s) { return Json::array({s.Name, s.Similarity}); }

Result<void> fromJson(const Json& j, SpeakerIdentity& s) {
    if (j.is_null()) return {};
    if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_number()) return fail("expected [name, similarity]");
    s.Name = j[0].get<std::string>();
    s.Similarity = j[1].get<double>();
    return {};
}

// --- service

DiarizationService::DiarizationService(PreferencesService& prefs, ModelManager& models, SessionStore& sessions,
                                       Clock clock)
    : prefs_(prefs), models_(models), sessions_(sessions), clock_(std::move(clock)) {}

DiarizationService::~DiarizationService() { releaseNative(); }

void DiarizationService::bindMethods(shell::Binder& b) {
    b.method("DiarizeSession", this, &DiarizationService::DiarizeSession);
    b.method("DiarizeExistingSession", this, &DiarizationService::DiarizeExistingSession);
    b.method("CreateVoiceProfile", this, &DiarizationService::CreateVoiceProfile);
    b.method("CreateVoiceProfileFromSession", this, &DiarizationService::CreateVoiceProfileFromSession);
    b.method("ListVoiceProfiles", this, &DiarizationService::ListVoiceProfiles);
    b.method("DeleteVoiceProfile", this, &DiarizationService::DeleteVoiceProfile);
    b.method("RenameSpeaker", this, &DiarizationService::RenameSpeaker);
    b.method("IdentifySpeaker", this, &DiarizationService::IdentifySpeaker);
    b.method("MatchSpeakers", this, &DiarizationService::MatchSpeakers);
}

Result<void> DiarizationService::ServiceStartup(std::stop_token) {
    loadProfiles();
    size_t n;
    {
        std::shared_lock lock(mu_);
        n = profiles_.size();
    }
    VLOG("[Diarization] Service started, loaded %zu voice profiles", n);
    return {};
}

Result<void> DiarizationService::ServiceShutdown() {
    releaseNative();
    VLOG("[Diarization] Service stopped");
    return {};
}

void DiarizationService::releaseNative() {
    ExtractorHandle extractor;
    {
        std::unique_lock lock(mu_);
        extractor = std::move(extractor_);
        embManager_.reset();
    }
    // Freed here, or by a profile computation that still holds a copy when it ends.
}

std::string DiarizationService::segmentationModelPath() const {
    return joinPath(joinPath(*models_.GetDiarizationDir(), kSegmentationDir), "model.onnx");
}

std::string DiarizationService::embeddingModelPath() const {
    return joinPath(*models_.GetDiarizationDir(), kEmbeddingModelFile);
}

bool DiarizationService::extractorLoaded() const {
    std::shared_lock lock(mu_);
    return extractor_ != nullptr;
}

std::optional<std::vector<RawSegment>> DiarizationService::runPipeline(const SherpaOnnxOfflineSpeakerDiarization* sd,
                                                                       const std::vector<float>& samples) {
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationResult, ResultDeleter> result(
        SherpaOnnxOfflineSpeakerDiarizationProcess(sd, samples.data(), static_cast<int32_t>(samples.size())));
    if (!result) return std::nullopt;
    int n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
    std::vector<RawSegment> out;
    if (n <= 0) return out;
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationSegment, SegmentsDeleter> segs(
        SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get()));
    if (!segs) return out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back({segs.get()[i].start, segs.get()[i].end, segs.get()[i].speaker});
    return out;
}

Result<DiarizationResult> DiarizationService::DiarizeSession(const std::string& sessionID,
                                                             const std::vector<float>& samples) {
    if (samples.empty()) return fail("no audio samples");
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return fail("recording too long for speaker diarization");
    if (auto r = models_.DownloadDiarizationModels(); !r) return failWrap("failed to download diarization models", r.error());

    Preferences p = prefs_.get();
    const char* cannotCreate = "failed to create speaker diarization pipeline (check model files)";
    // The library ends the process on some faults of a model file; these become errors.
    for (auto check : {checkPyannoteSegmentationModel(segmentationModelPath()),
                       checkSpeakerEmbeddingModel(embeddingModelPath())}) {
        if (!check) {
            VLOG("[Diarization] Model check failed: %s", check.error().message.c_str());
            return fail(cannotCreate);
        }
    }
    Clustering clustering = firstClustering(p);
    PipelineConfig cfg(segmentationModelPath(), embeddingModelPath(), clustering);
    Pipeline sd(SherpaOnnxCreateOfflineSpeakerDiarization(&cfg.c));
    if (!sd) return fail(cannotCreate);

    VLOG("[Diarization] Processing %zu samples (%.1f seconds) for session %s", samples.size(),
         static_cast<double>(samples.size()) / kSampleRate, sessionID.c_str());
    auto raw = runPipeline(sd.get(), samples);
    if (!raw) return fail("speaker diarization failed");

    // "Max Speakers" is an upper bound: a count of clusters makes the library ignore the
    // threshold and split even two voices that many ways, so it only applies when the
    // threshold found more speakers than that.
    if (clustering.numClusters == 0 && p.MaxSpeakers >= 1) {
        std::set<int> found;
        for (const auto& s : *raw) found.insert(s.speaker);
        if (static_cast<int64_t>(found.size()) > p.MaxSpeakers) {
            VLOG("[Diarization] %zu speakers are more than the maximum of %lld, clustering again", found.size(),
                 static_cast<long long>(p.MaxSpeakers));
            cfg.c.clustering.num_clusters = static_cast<int32_t>(std::min<int64_t>(p.MaxSpeakers, INT32_MAX));
            SherpaOnnxOfflineSpeakerDiarizationSetConfig(sd.get(), &cfg.c);
            raw = runPipeline(sd.get(), samples);
            if (!raw) return fail("speaker diarization failed");
        }
    }
    sd.reset();

    if (raw->empty()) {
        VLOG("[Diarization] No speaker segments detected");
        return DiarizationResult{};
    }
    std::vector<RawSegment> numbered = numberByFirstAppearance(std::move(*raw));
    DiarizationResult out = labelSegments(numbered);
    matchDiarizedSpeakers(out.segments, out.speakers, samples, numbered);
    VLOG("[Diarization] Found %zu segments across %zu speakers for session %s", out.segments.size(),
         out.speakers.size(), sessionID.c_str());
    return out;
}

std::optional<std::vector<float>> DiarizationService::computeEmbedding(
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor, const std::vector<float>& samples) {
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

void DiarizationService::matchDiarizedSpeakers(std::vector<TranscriptSegment>& segments, std::vector<Speaker>& speakers,
                                               const std::vector<float>& samples, const std::vector<RawSegment>& raw) {
    {
        std::shared_lock lock(mu_);
        if (profiles_.empty()) return;
    }
    if (auto r = ensureEmbeddingExtractor(); !r) {
        VLOG("[Diarization] Cannot match speakers: %s", r.error().message.c_str());
        return;
    }
    double threshold = prefs_.get().ClusterThreshold;

    std::map<int, std::vector<float>> audio;
    auto total = static_cast<int64_t>(samples.size());
    for (const auto& s : raw) {
        auto first = std::max<int64_t>(0, static_cast<int64_t>(s.start * static_cast<float>(kSampleRate)));
        auto end = std::min<int64_t>(total, static_cast<int64_t>(s.end * static_cast<float>(kSampleRate)));
        if (first >= end) continue;
        auto& buf = audio[s.speaker];
        buf.insert(buf.end(), samples.begin() + first, samples.begin() + end);
    }

    std::shared_lock lock(mu_);
    if (!extractor_) return;  // shut down meanwhile
    std::vector<const VoiceProfile*> profiles = profileList();
    for (const auto& [index, buf] : audio) {
        if (buf.size() < kMinMatchSamples) continue;
        auto embedding = computeEmbedding(extractor_.get(), buf);
        if (!embedding) continue;
        ProfileMatch best = bestProfile(*embedding, profiles, threshold);
        if (!best.profile) continue;
        const std::string id = speakerID(index);
        for (auto& seg : segments) {
            if (seg.SpeakerID == id) seg.SpeakerID = best.profile->Name;
        }
        for (auto& sp : speakers) {
            if (sp.ID == id) sp.Label = best.profile->Name;
        }
        VLOG("[Diarization] Matched speaker %d to profile '%s' (score: %.3f)", index, best.profile->Name.c_str(),
             best.similarity);
    }
}

Result<void> DiarizationService::ensureEmbeddingExtractor() {
    std::unique_lock lock(mu_);
    if (extractor_) return {};
    std::string model = embeddingModelPath();
    if (!fileExists(model)) return fail("embedding model not found at " + model);
    if (auto r = checkSpeakerEmbeddingModel(model); !r) {
        VLOG("[Diarization] Model check failed: %s", r.error().message.c_str());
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
    embManager_ = ManagerHandle(manager, SherpaOnnxDestroySpeakerEmbeddingManager);
    for (const auto& [id, p] : profiles_) {
        if (static_cast<int>(p.Embedding.size()) == dim) {
            SherpaOnnxSpeakerEmbeddingManagerAdd(manager, p.Name.c_str(), p.Embedding.data());
        }
    }
    VLOG("[Diarization] Speaker embedding extractor loaded (dim=%d)", dim);
    return {};
}

std::vector<const VoiceProfile*> DiarizationService::profileList() const {
    std::vector<const VoiceProfile*> out;
    out.reserve(profiles_.size());
    for (const auto& [id, p] : profiles_) out.push_back(&p);
    return out;
}

Result<std::vector<Speaker>> DiarizationService::DiarizeExistingSession(std::string sessionID) {
    auto samples = sessions_.LoadSessionAudio(sessionID);
    if (!samples) return failWrap("failed to load session audio", samples.error());
    auto result = DiarizeSession(sessionID, *samples);
    if (!result) return std::unexpected(result.error());
    if (result->segments.empty() || result->speakers.empty()) return std::vector<Speaker>{};
    if (auto s = sessions_.GetSession(sessionID); !s) return failWrap("failed to load session", s.error());
    // The store merges the speakers into the transcript under its own lock, so a title or
    // a rename saved meanwhile is not overwritten with an older copy of the session.
    if (auto r = sessions_.UpdateDiarization(sessionID, result->segments, result->speakers); !r) {
        return failWrap("failed to save diarized session", r.error());
    }
    VLOG("[Diarization] Diarized existing session %s: %zu speakers", sessionID.c_str(), result->speakers.size());
    return result->speakers;
}

// --- voice profiles

std::string DiarizationService::profilesDir() const { return *prefs_.GetVoiceProfilesDir(); }

std::string DiarizationService::newProfileID(const Timestamp& created) const {
    CivilTime c = wallClock(created);
    std::string base = strf("%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                            c.minute, c.second);
    std::string id = base;
    // A second profile in the same second gets "-02", "-03", ..., like sessions.
    for (int n = 2; n <= kMaxProfilesPerSecond + 1; ++n) {
        if (!profiles_.count(id) && !fileExists(joinPath(profilesDir(), id + ".json"))) return id;
        id = strf("%s-%02d", base.c_str(), n);
    }
    return id;
}

Result<void> DiarizationService::saveProfile(const VoiceProfile& p) {
    std::string dir = profilesDir();
    if (auto r = makeDirs(dir, 0700); !r) return r;
    auto bytes = encodeVoiceProfile(p);
    if (!bytes) return std::unexpected(bytes.error());
    return writeFileAtomic(joinPath(dir, p.ID + ".json"), *bytes, 0600);
}

void DiarizationService::loadProfiles() {
    std::string dir = profilesDir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT) {
            VLOG("[Diarization] Failed to read profiles dir: %s",
                 strf("open %s: %s", dir.c_str(), errnoText(errno).c_str()).c_str());
        }
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || !name.ends_with(".json")) continue;
        bool directory = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) directory = isDir(joinPath(dir, name));
        if (!directory) names.push_back(std::move(name));
    }
    ::closedir(d);

    std::vector<std::pair<std::string, VoiceProfile>> loaded;
    for (const auto& name : names) {
        auto bytes = readFile(joinPath(dir, name));
        if (!bytes) {
            VLOG("[Diarization] Failed to read profile %s: %s", name.c_str(), bytes.error().message.c_str());
            continue;
        }
        auto p = decodeVoiceProfile(*bytes);
        if (!p) {
            VLOG("[Diarization] Failed to parse profile %s: %s", name.c_str(), p.error().message.c_str());
            continue;
        }
        loaded.emplace_back(name, std::move(*p));
    }
    std::unique_lock lock(mu_);
    profileFiles_.clear();
    for (auto& [name, p] : loaded) {
        std::string id = p.ID;
        profileFiles_[id].push_back(name);
        profiles_[id] = std::move(p);
    }
}

Result<VoiceProfile> DiarizationService::CreateVoiceProfile(std::string name, std::vector<float> samples) {
    if (samples.empty()) return fail("no audio samples provided");
    if (samples.size() < kMinProfileSamples) return fail("need at least 1 second of audio for a voice profile");
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return fail("sample too long for a voice profile");
    if (auto r = models_.DownloadDiarizationModels(); !r) return failWrap("failed to download models", r.error());
    if (auto r = ensureEmbeddingExtractor(); !r) return failWrap("failed to load embedding extractor", r.error());

    ExtractorHandle extractor;
    {
        std::shared_lock lock(mu_);
        extractor = extractor_;
    }
    if (!extractor) return fail("embedding extractor not initialized");
    auto embedding = computeEmbedding(extractor.get(), samples);
    if (!embedding) return fail("not enough audio data to compute embedding");
    if (embedding->empty()) return fail("failed to extract speaker embedding");

    VoiceProfile p;
    p.Name = std::move(name);
    p.Embedding = std::move(*embedding);
    p.CreatedAt = clock_ ? clock_() : localNow();
    {
        std::unique_lock lock(mu_);
        p.ID = newProfileID(p.CreatedAt);
        profiles_[p.ID] = p;
        if (embManager_) SherpaOnnxSpeakerEmbeddingManagerAdd(embManager_.get(), p.Name.c_str(), p.Embedding.data());
    }
    if (auto r = saveProfile(p); !r) return std::unexpected(r.error());
    VLOG("[Diarization] Created voice profile: %s (%s), embedding dim=%zu", p.Name.c_str(), p.ID.c_str(),
         p.Embedding.size());
    return p;
}

Result<VoiceProfile> DiarizationService::CreateVoiceProfileFromSession(std::string sessionID, std::string speakerID,
                                                                       std::string name) {
    auto session = sessions_.GetSession(sessionID);
    if (!session) return failWrap("failed to load session", session.error());
    auto audio = sessions_.LoadSessionAudio(sessionID);
    if (!audio) return failWrap("failed to load session audio", audio.error());

    std::vector<float> collected;
    auto total = static_cast<int64_t>(audio->size());
    const auto keys = segmentKeysOf(*session, speakerID);
    if (session->Segments) {
        for (const auto& seg : *session->Segments) {
            if (!keys.contains(seg.SpeakerID)) continue;
            auto first = std::max<int64_t>(0, static_cast<int64_t>(seg.StartTime * kSampleRate));
            auto end = std::min<int64_t>(total, static_cast<int64_t>(seg.EndTime * kSampleRate));
            if (first < end) collected.insert(collected.end(), audio->begin() + first, audio->begin() + end);
        }
    }
    if (collected.size() >= kMinProfileSamples) return CreateVoiceProfile(std::move(name), std::move(collected));
    return fail(strf("not enough audio for speaker '%s' (need at least 1 second)", speakerID.c_str()));
}

Result<std::vector<VoiceProfile>> DiarizationService::ListVoiceProfiles() {
    std::shared_lock lock(mu_);
    std::vector<VoiceProfile> out;
    out.reserve(profiles_.size());
    for (const auto& [id, p] : profiles_) out.push_back(p);
    return out;
}

Result<void> DiarizationService::DeleteVoiceProfile(std::string id) {
    if (!isPathElement(id)) return fail("invalid voice profile id: " + quote(id));
    std::vector<std::string> files;
    {
        std::unique_lock lock(mu_);
        if (auto f = profileFiles_.find(id); f != profileFiles_.end()) {
            files = std::move(f->second);
            profileFiles_.erase(f);
        } else if (!fileOfAnotherProfile(id + ".json")) {
            files.push_back(id + ".json");
        }
        auto it = profiles_.find(id);
        if (it != profiles_.end()) {
            std::string name = it->second.Name;
            profiles_.erase(it);
            if (embManager_) {
                SherpaOnnxSpeakerEmbeddingManagerRemove(embManager_.get(), name.c_str());
                // The manager knows a name once; another profile of the same name takes its place.
                int dim = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor_.get());
                for (const auto& [otherID, other] : profiles_) {
                    if (other.Name == name && static_cast<int>(other.Embedding.size()) == dim) {
                        SherpaOnnxSpeakerEmbeddingManagerAdd(embManager_.get(), name.c_str(), other.Embedding.data());
                        break;
                    }
                }
            }
        }
    }
    for (const auto& file : files) {
        std::string path = joinPath(profilesDir(), file);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(strf("remove %s: %s", path.c_str(), errnoText(errno).c_str()));
        }
    }
    VLOG("[Diarization] Deleted voice profile: %s", id.c_str());
    return {};
}

bool DiarizationService::fileOfAnotherProfile(const std::string& file) const {
    for (const auto& [id, files] : profileFiles_) {
        if (std::find(files.begin(), files.end(), file) != files.end()) return true;
    }
    return false;
}

Result<void> DiarizationService::RenameSpeaker(std::string sessionID, std::string speakerID, std::string newName) {
    auto session = sessions_.GetSession(sessionID);
    if (!session) return failWrap("failed to load session", session.error());
    // Taken before the labels change: segments still carry the old label when it was a name.
    const auto keys = segmentKeysOf(*session, speakerID);
    for (auto& sp : session->Speakers) {
        if (namesSpeaker(sp, speakerID)) sp.Label = newName;
    }
    if (session->Segments) {
        for (auto& seg : *session->Segments) {
            if (keys.contains(seg.SpeakerID)) seg.SpeakerID = newName;
        }
    }
    return sessions_.SaveSession(std::move(*session));
}

Result<SpeakerIdentity> DiarizationService::IdentifySpeaker(std::vector<float> samples) {
    if (samples.size() < kMinMatchSamples) return fail("not enough audio for speaker identification");
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return fail("sample too long for speaker identification");
    if (auto r = ensureEmbeddingExtractor(); !r) return std::unexpected(r.error());
    auto threshold = static_cast<float>(prefs_.get().ClusterThreshold);

    ExtractorHandle extractor;
    {
        std::shared_lock lock(mu_);
        if (embManager_) extractor = extractor_;
    }
    if (!extractor) return fail("embedding extractor not initialized");
    auto embedding = computeEmbedding(extractor.get(), samples);
    if (!embedding) return fail("not enough audio data to compute embedding");
    if (embedding->empty()) return fail("failed to extract speaker embedding");

    // The manager is searched under mu_, so a deletion or a shutdown never changes or
    // frees it during the search.
    std::shared_lock lock(mu_);
    if (!embManager_) return fail("embedding extractor not initialized");
    std::string name;
    {
        std::lock_guard native(nativeMu_);
        const char* found = SherpaOnnxSpeakerEmbeddingManagerSearch(embManager_.get(), embedding->data(), threshold);
        if (!found) return SpeakerIdentity{};
        name = found;
        SherpaOnnxSpeakerEmbeddingManagerFreeSearch(found);
    }
    for (const auto& [id, p] : profiles_) {
        if (p.Name == name) return SpeakerIdentity{name, cosineSimilarity(*embedding, p.Embedding)};
    }
    return SpeakerIdentity{name, 0};
}

Result<std::map<std::string, std::string>> DiarizationService::MatchSpeakers(
    std::map<std::string, std::vector<float>> embeddings) {
    double threshold = prefs_.get().ClusterThreshold;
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
