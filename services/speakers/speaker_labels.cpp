/*
 * Renumbers and labels raw speaker spans, scores embeddings against voice profiles and picks the
 * first clustering settings. The functions keep no state between calls. labelSegments takes
 * speaker numbers as they are, so spans that should count from 0 without gaps go through
 * numberByFirstAppearance first.
 */
#include "services/speakers/speaker_labels.h"

#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "core/strings.h"

namespace vesko {

std::string speakerID(int n) { return strf("speaker-%d", n); }

std::vector<RawSegment> numberByFirstAppearance(std::vector<RawSegment> segments) {
    std::map<int, int> number;
    for (auto& s : segments) {
        // The size is read before the insertion, so a new speaker gets the next free number:
        // indices 7, 2, 7 become 0, 1, 0.
        auto [it, added] = number.try_emplace(s.speaker, static_cast<int>(number.size()));
        s.speaker = it->second;
    }
    return segments;
}

DiarizationResult labelSegments(const std::vector<RawSegment>& segments) {
    DiarizationResult out;
    std::set<int> seen;
    for (const auto& s : segments) {
        out.segments.push_back({"", static_cast<double>(s.start), static_cast<double>(s.end), speakerID(s.speaker)});
        seen.insert(s.speaker);
    }
    for (int n : seen) out.speakers.push_back({speakerID(n), strf("Speaker %d", n + 1)});
    return out;
}

double cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    if (na == 0 || nb == 0) return 0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

ProfileMatch bestProfile(const std::vector<float>& embedding, const std::vector<const VoiceProfile*>& profiles,
                         double threshold) {
    ProfileMatch best;
    for (const VoiceProfile* p : profiles) {
        double s = cosineSimilarity(embedding, p->Embedding);
        // With threshold 0.5, scores 0.6, 0.8, 0.8 end on the second profile.
        if (s > best.similarity && s > threshold) {
            best.similarity = s;
            best.profile = p;
        }
    }
    return best;
}

Clustering firstClustering(const Preferences& p) {
    auto threshold = static_cast<float>(p.ClusterThreshold);
    // The library refuses a negative threshold when it is to count the clusters itself.
    if (!(threshold >= 0) && p.MaxSpeakers >= 1) {
        // NaN fails the comparison above too. A threshold of -1 with MaxSpeakers 4 gives {4, -1};
        // the cap keeps the cast to int in range.
        return {static_cast<int>(std::min<int64_t>(p.MaxSpeakers, INT32_MAX)), threshold};
    }
    return {0, threshold};
}

}  // namespace vesko
