/*
 * Cuts one side's speech out of a recording, joins it into one buffer for clustering, and
 * translates the clustering's answer back to transcript segments. sideAudio records in each piece
 * which segment it came from and where it landed; speakersOfPieces needs those pieces, because the
 * clustering's times count from the start of the joined buffer and not of the recording.
 * speakersWithLines then trims the speaker list to those still in use.
 */
#include "services/speakers/speaker_sides.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/samples.h"
#include "core/unicode_text.h"

namespace vesko {
namespace {

// Longer than the pipeline's shortest pause (0.3 s): each piece stays a span of its own.
constexpr size_t kGapSamples = kSampleRate / 2;

}  // namespace

std::string ownLabel(const std::string& yourName) {
    std::string name = trimSpace(yourName);
    return name.empty() ? "You" : name;
}

bool hasSources(const std::vector<TranscriptSegment>& segments) {
    return std::any_of(segments.begin(), segments.end(), [](const TranscriptSegment& s) { return !s.Source.empty(); });
}

SideAudio sideAudio(const std::vector<float>& recording, const std::vector<TranscriptSegment>& segments, Side side) {
    SideAudio out;
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& seg = segments[i];
        if (seg.Source.empty() || sideOf(seg.Source) != side) continue;
        // Clamping keeps times outside the recording from indexing past the samples; a segment
        // that ends up empty or reversed is skipped and gets no piece.
        auto first = static_cast<size_t>(std::clamp(seg.StartTime * kSampleRate, 0.0, static_cast<double>(recording.size())));
        auto end = static_cast<size_t>(std::clamp(seg.EndTime * kSampleRate, 0.0, static_cast<double>(recording.size())));
        if (first >= end) continue;
        if (!out.samples.empty()) out.samples.resize(out.samples.size() + kGapSamples, 0.0f);
        // The position is taken after the gap was added, so it points at speech. Pieces of 2 s and
        // 3 s land at 0 s and 2.5 s, and the buffer is 5.5 s long.
        out.pieces.push_back({i, out.samples.size(), end - first});
        out.samples.insert(out.samples.end(), recording.begin() + static_cast<std::ptrdiff_t>(first),
                           recording.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::vector<std::optional<int>> speakersOfPieces(const SideAudio& side, const std::vector<RawSegment>& raw,
                                                 size_t segmentCount) {
    std::vector<std::optional<int>> out(segmentCount);
    for (const auto& piece : side.pieces) {
        double start = static_cast<double>(piece.at) / kSampleRate;
        double end = static_cast<double>(piece.at + piece.length) / kSampleRate;
        // Each speaker's total cover of the piece; the largest wins, the first among equals.
        std::vector<std::pair<int, double>> cover;
        for (const auto& r : raw) {
            // Zero or negative means the span and the piece do not meet. For a piece from 2.5 s to
            // 5.5 s, a span from 2 s to 3 s covers 0.5 s.
            double overlap = std::min(end, static_cast<double>(r.end)) - std::max(start, static_cast<double>(r.start));
            if (overlap <= 0) continue;
            auto it = std::find_if(cover.begin(), cover.end(), [&](const auto& c) { return c.first == r.speaker; });
            if (it == cover.end()) cover.emplace_back(r.speaker, overlap);
            else it->second += overlap;
        }
        double best = 0;
        for (const auto& [speaker, overlap] : cover) {
            if (overlap > best) {
                best = overlap;
                out[piece.segment] = speaker;
            }
        }
    }
    return out;
}

std::vector<Speaker> speakersWithLines(const std::vector<Speaker>& speakers,
                                       const std::vector<TranscriptSegment>& segments) {
    std::set<std::string> carried;
    for (const auto& s : segments) carried.insert(s.SpeakerID);
    std::vector<Speaker> out;
    for (const auto& sp : speakers) {
        if (carried.contains(sp.ID)) out.push_back(sp);
    }
    return out;
}

}  // namespace vesko
