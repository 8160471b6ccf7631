#pragma once
// The pure steps of speaker detection: numbering and labelling the pipeline's spans,
// comparing embeddings with voice profiles, choosing the clustering.
#include <string>
#include <vector>

#include "services/preferences/preferences.h"
#include "services/speakers/diarizer.h"
#include "services/speakers/voice_profile.h"

namespace vesko {

// "speaker-N": the key of the speaker the clustering numbered N.
std::string speakerID(int n);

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

}  // namespace vesko
