// The diarization pipeline over a whole recording: segmentation, embeddings and
// clustering in one library call, a second clustering when "Max Speakers" is exceeded.
#include <algorithm>
#include <climits>
#include <set>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "services/models/model_check.h"
#include "services/models/model_registry.h"
#include "services/audio/levels_file.h"
#include "services/sessions/session_edits.h"
#include "services/speakers/diarization.h"
#include "services/speakers/speaker_sides.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {
namespace {

// --- owners of the library's objects, so every path frees them

struct PipelineDeleter {
    // A unique_ptr never calls its deleter on null, so a failed creation needs no special case.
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

// The pipeline configuration with the strings it points to.
struct PipelineConfig {
    // The library's struct holds raw char pointers into these two strings, so they must live,
    // unchanged, as long as c is used.
    std::string segmentation, embedding;
    // The braces zero each setting that the constructor does not assign.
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
        // In seconds: a 0.2 s burst of speech is dropped, and a 0.2 s pause between two spans of
        // one speaker is closed into a single span.
        c.min_duration_on = 0.3f;
        c.min_duration_off = 0.3f;
    }
    // A copy's c would still point into the strings of the object it was copied from. Deleting the
    // copy also rules out an implicit move, which has the same problem with short strings stored
    // inline.
    PipelineConfig(const PipelineConfig&) = delete;
    PipelineConfig& operator=(const PipelineConfig&) = delete;
};

}  // namespace

std::string DiarizationService::segmentationModelPath() const {
    return joinPath(joinPath(*models_.GetDiarizationDir(), kSegmentationDir), "model.onnx");
}

std::string DiarizationService::embeddingModelPath() const {
    return joinPath(*models_.GetDiarizationDir(), kEmbeddingModelFile);
}

// Keeps two outcomes apart: nullopt means the library gave no result, which cluster turns into an
// error, while an empty vector means it ran and heard nobody. The sample count is narrowed to
// int32_t, so callers must keep it within INT32_MAX, as DiarizeSession checks.
std::optional<std::vector<RawSegment>> DiarizationService::runPipeline(const SherpaOnnxOfflineSpeakerDiarization* sd,
                                                                       const std::vector<float>& samples) {
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationResult, ResultDeleter> result(
        SherpaOnnxOfflineSpeakerDiarizationProcess(sd, samples.data(), static_cast<int32_t>(samples.size())));
    if (!result) return std::nullopt;
    int n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
    std::vector<RawSegment> out;
    if (n <= 0) return out;
    // The sorted array is a separate allocation with its own destroy call. It carries no length,
    // so n from the result bounds the loop below.
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationSegment, SegmentsDeleter> segs(
        SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get()));
    if (!segs) return out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back({segs.get()[i].start, segs.get()[i].end, segs.get()[i].speaker});
    return out;
}

// Checks the models, runs the pipeline once, and runs it again with a fixed cluster count only if
// the first run found too many speakers. Speaker numbers from the library are replaced at the end,
// since the rest of the service expects them by first appearance.
Result<std::vector<RawSegment>> DiarizationService::cluster(const std::vector<float>& samples, const Preferences& p,
                                                            const std::string& sessionID) {
    const char* cannotCreate = "failed to create speaker diarization pipeline (check model files)";
    // The library ends the process on some faults of a model file; these become errors.
    for (auto check : {checkPyannoteSegmentationModel(segmentationModelPath()),
                       checkSpeakerEmbeddingModel(embeddingModelPath())}) {
        if (!check) {
            VLOGT(Diarization, "Model check failed: %s", check.error().message.c_str());
            return fail(cannotCreate);
        }
    }
    Clustering clustering = firstClustering(p);
    // Must outlive the creation call and stay in reach afterwards, as the second run changes its
    // cluster count and passes it in again.
    PipelineConfig cfg(segmentationModelPath(), embeddingModelPath(), clustering);
    Pipeline sd(SherpaOnnxCreateOfflineSpeakerDiarization(&cfg.c));
    if (!sd) return fail(cannotCreate);

    VLOGT(Diarization, "Processing %zu samples (%.1f seconds) for session %s", samples.size(),
         static_cast<double>(samples.size()) / kSampleRate, sessionID.c_str());
    auto raw = runPipeline(sd.get(), samples);
    if (!raw) return fail("speaker diarization failed");

    // "Max Speakers" is an upper bound: a count of clusters makes the library ignore the
    // threshold and split even two voices that many ways, so it only applies when the
    // threshold found more speakers than that.
    if (clustering.numClusters == 0 && p.MaxSpeakers >= 1) {
        // The set counts distinct speakers, not spans. With a maximum of 3, five found speakers
        // lead to a second run with 3 clusters, while two found speakers are kept as they are.
        std::set<int> found;
        for (const auto& s : *raw) found.insert(s.speaker);
        if (static_cast<int64_t>(found.size()) > p.MaxSpeakers) {
            VLOGT(Diarization, "%zu speakers are more than the maximum of %lld, clustering again", found.size(),
                 static_cast<long long>(p.MaxSpeakers));
            // The preference is 64-bit and the library's field is 32-bit, so the value is capped
            // before the cast.
            cfg.c.clustering.num_clusters = static_cast<int32_t>(std::min<int64_t>(p.MaxSpeakers, INT32_MAX));
            // Only the clustering settings are taken over, so the loaded models are reused; the
            // whole recording is still processed again.
            SherpaOnnxOfflineSpeakerDiarizationSetConfig(sd.get(), &cfg.c);
            raw = runPipeline(sd.get(), samples);
            if (!raw) return fail("speaker diarization failed");
        }
    }
    // Relies on the start order that runPipeline gives, and on whichever run came last.
    return numberByFirstAppearance(std::move(*raw));
}

// Segments made after the recording (an edit, a recovery) have no source yet; the levels
// kept beside the audio tell it. A session without levels keeps none.
void DiarizationService::fillSourcesFromLevels(const std::string& sessionID, std::vector<TranscriptSegment>& transcript) {
    // Skips the path lookup and the file read when there is nothing to fill in.
    bool missing = std::any_of(transcript.begin(), transcript.end(), [](const auto& s) { return s.Source.empty(); });
    if (!missing) return;
    auto wav = sessions_.GetSessionAudioPath(sessionID);
    if (!wav) return;
    bool noEntry = false;
    auto frames = readLevelsFile(levelsPathBeside(*wav), &noEntry);
    if (!frames) {
        // A missing levels file is an ordinary case and stays silent; only a file that exists but
        // cannot be read is logged.
        if (!noEntry) VLOGT(Diarization, "Warning: source levels not read: %s", frames.error().message.c_str());
        return;
    }
    LevelTrack levels;
    levels.append(*frames);
    for (auto& seg : transcript) {
        // Sources already present are kept, so the levels only fill gaps.
        if (seg.Source.empty()) seg.Source = levels.sourceOf(seg.StartTime, seg.EndTime);
    }
}

Result<DiarizationResult> DiarizationService::DiarizeSession(const std::string& sessionID,
                                                             const std::vector<float>& samples) {
    if (samples.empty()) return fail("no audio samples");
    // runPipeline passes the length as int32_t. At 16000 samples a second the limit is about 37
    // hours.
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return fail("recording too long for speaker diarization");
    if (auto r = models_.DownloadDiarizationModels(); !r) return failWrap("failed to download diarization models", r.error());

    // One snapshot of the preferences serves the whole run, so a change made meanwhile cannot mix
    // two settings.
    Preferences p = prefs_.get();
    // The transcript, when the session is stored: its sources and which speakers have lines.
    std::vector<TranscriptSegment> transcript;
    // A session that cannot be read, or has no segments, is no error: the transcript stays empty
    // and the audio is diarized on its own.
    if (auto s = sessions_.GetSession(sessionID); s && s->Segments) transcript = *s->Segments;
    // Has to come before hasSources, since sources filled in here can switch the run to diarizing
    // by side.
    fillSourcesFromLevels(sessionID, transcript);
    if (hasSources(transcript)) return diarizeBySide(sessionID, samples, transcript, p);

    auto numbered = cluster(samples, p, sessionID);
    if (!numbered) return std::unexpected(numbered.error());
    // Hearing nobody is a success with an empty result, not a failure.
    if (numbered->empty()) {
        VLOGT(Diarization, "No speaker segments detected");
        return DiarizationResult{};
    }
    DiarizationResult out = labelSegments(*numbered);
    // Matching takes the full speaker list together with the spans it was made from, so it runs
    // before speakers without lines are dropped.
    matchDiarizedSpeakers(out.speakers, samples, *numbered);
    if (!transcript.empty()) {
        // The merge goes into the local transcript only to learn which speakers end up with lines.
        // Storing the result is left to the caller, and out.segments keeps the pipeline's own
        // spans.
        mergeSpeakerLabels(transcript, out.segments);
        out.speakers = speakersWithLines(out.speakers, transcript);
    }
    VLOGT(Diarization, "Found %zu segments across %zu speakers for session %s", out.segments.size(),
         out.speakers.size(), sessionID.c_str());
    return out;
}

}  // namespace vesko
