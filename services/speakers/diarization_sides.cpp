// Speaker detection by where the speech was heard: the far side of a call and the
// microphone are clustered apart; the microphone's one voice is the user's.
#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "services/speakers/diarization.h"
#include "services/speakers/speaker_sides.h"

namespace vesko {

// Runs one clustering pass over the far side's speech and another over the microphone's, then maps
// both back onto the transcript. The passes share ids, which has one slot per transcript segment:
// the pass that owns a segment fills its slot, and a slot stays empty where no speaker was found.
// They also share next, which carries the numbering from the far pass into the microphone pass. A
// clustering error on either side fails the whole call, with no partial result.
Result<DiarizationResult> DiarizationService::diarizeBySide(const std::string& sessionID,
                                                            const std::vector<float>& samples,
                                                            const std::vector<TranscriptSegment>& transcript,
                                                            const Preferences& p) {
    std::vector<std::string> ids(transcript.size());
    std::vector<Speaker> speakers;
    int next = 0;  // the next speaker-N: far speakers first, then the room's

    for (Side side : {Side::Far, Side::Microphone}) {
        SideAudio audio = sideAudio(samples, transcript, side);
        if (audio.pieces.empty()) continue;
        auto numbered = cluster(audio.samples, p, sessionID);
        if (!numbered) return std::unexpected(numbered.error());
        auto found = speakersOfPieces(audio, *numbered, transcript.size());
        int clusters = 0;
        // Indices start at 0, so the highest index plus one is the count. It stays 0 when the
        // clustering returns no spans; on the microphone side that still means the user.
        for (const auto& r : *numbered) clusters = std::max(clusters, r.speaker + 1);

        if (side == Side::Microphone && clusters <= 1) {
            // One voice into this computer's microphone: the user, never someone's profile.
            for (const auto& piece : audio.pieces) ids[piece.segment] = kMeSpeakerID;
            speakers.push_back({kMeSpeakerID, ownLabel(p.YourName)});
            continue;
        }
        std::vector<Speaker> sideSpeakers;
        for (int n = 0; n < clusters; ++n) sideSpeakers.push_back({speakerID(next + n), strf("Speaker %d", next + n + 1)});
        std::vector<RawSegment> renumbered = *numbered;
        // The spans must carry the same numbers as sideSpeakers. After two far speakers next is 2,
        // so the microphone's cluster 0 becomes index 2, labelled "Speaker 3".
        for (auto& r : renumbered) r.speaker += next;
        matchDiarizedSpeakers(sideSpeakers, audio.samples, renumbered);
        for (const auto& piece : audio.pieces) {
            if (auto n = found[piece.segment]) ids[piece.segment] = speakerID(next + *n);
        }
        speakers.insert(speakers.end(), sideSpeakers.begin(), sideSpeakers.end());
        next += clusters;
    }

    DiarizationResult out;
    for (size_t i = 0; i < transcript.size(); ++i) {
        if (ids[i].empty()) continue;
        out.segments.push_back({"", transcript[i].StartTime, transcript[i].EndTime, ids[i]});
    }
    std::vector<TranscriptSegment> merged = transcript;
    for (size_t i = 0; i < merged.size(); ++i) {
        // An edited line keeps its speaker, and a speaker left without lines drops out of the list
        // below.
        if (!ids[i].empty() && !merged[i].Edited) merged[i].SpeakerID = ids[i];
    }
    out.speakers = speakersWithLines(speakers, merged);
    if (out.segments.empty()) VLOGT(Diarization, "No speaker segments detected");
    VLOGT(Diarization, "Found %zu segments across %zu speakers for session %s (microphone and call apart)",
          out.segments.size(), out.speakers.size(), sessionID.c_str());
    return out;
}

}  // namespace vesko
