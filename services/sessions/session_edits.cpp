/*
 * Applies speaker detection, generated fields and speaker renames to a session record passed by
 * reference. Fields an edit does not own stay as they were, so the caller can pass a copy of the
 * stored record and save it whole.
 */
#include "services/sessions/session_edits.h"

#include <algorithm>

#include "services/sessions/session_speakers.h"

namespace vesko {

void mergeSpeakerLabels(std::vector<TranscriptSegment>& transcript, const std::vector<TranscriptSegment>& diarized) {
    for (auto& seg : transcript) {
        double best = 0;
        const std::string* chosen = nullptr;
        for (const auto& d : diarized) {
            // Negative when the two do not meet. For a segment from 2 to 6, a diarized one from 0
            // to 3 scores 1 and one from 3 to 9 scores 3, so the latter wins.
            double overlap = std::min(seg.EndTime, d.EndTime) - std::max(seg.StartTime, d.StartTime);
            if (overlap > best) {
                best = overlap;
                chosen = &d.SpeakerID;
            }
        }
        if (chosen && !chosen->empty()) seg.SpeakerID = *chosen;
    }
}

void applyDiarization(Session& s, const std::vector<TranscriptSegment>& diarized, std::vector<Speaker> speakers) {
    if (s.Segments) mergeSpeakerLabels(*s.Segments, diarized);
    s.Speakers = std::move(speakers);
}

void applyGeneration(Session& s, const GeneratedFields& fields) {
    if (fields.Title && !fields.Title->empty()) s.Title = *fields.Title;
    if (fields.Summary && !fields.Summary->empty()) s.Summary = *fields.Summary;
    if (fields.Tags) s.Tags = *fields.Tags;
}

void renameSpeaker(Session& s, const std::string& speaker, const std::string& name) {
    const std::vector<std::string> ids = speakerIDsNamed(s, speaker);
    for (auto& sp : s.Speakers) {
        if (std::find(ids.begin(), ids.end(), sp.ID) != ids.end()) sp.Label = name;
    }
    if (speaker.empty() || !s.Segments) return;
    bool listed = std::any_of(s.Speakers.begin(), s.Speakers.end(), [&](const Speaker& sp) { return sp.ID == speaker; });
    bool carried = std::any_of(s.Segments->begin(), s.Segments->end(),
                               [&](const TranscriptSegment& seg) { return seg.SpeakerID == speaker; });
    // Renaming a key that no segment carries adds no entry.
    if (!listed && carried) s.Speakers.push_back({speaker, name});
}

}  // namespace vesko
