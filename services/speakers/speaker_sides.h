#pragma once
// Speakers told apart by where they were heard. The microphone side (this computer's
// user, people in the room) and the far side of a call (system audio) are clustered
// apart, so no speaker ever holds segments of both.
#include <optional>
#include <string>
#include <vector>

#include "services/sessions/session_record.h"
#include "services/speakers/speaker_labels.h"

namespace vesko {

// The id of the microphone's one voice: the user.
inline constexpr const char* kMeSpeakerID = "speaker-me";
// The user's label: the "Your name" preference, "You" when empty.
std::string ownLabel(const std::string& yourName);

enum class Side { Microphone, Far };
// Double talk holds a far voice: it is clustered with the far side, never given to the user.
inline Side sideOf(const std::string& source) { return source == "microphone" ? Side::Microphone : Side::Far; }
// Whether speaker detection can go by sources: some segment has one.
bool hasSources(const std::vector<TranscriptSegment>& segments);

// One side's speech cut out of the recording and laid end to end, with silence between
// the pieces so the segmentation keeps them apart.
struct SideAudio {
    struct Piece {
        size_t segment;   // index into the transcript
        size_t at;        // first sample in samples
        size_t length;
    };
    std::vector<float> samples;
    std::vector<Piece> pieces;
};
SideAudio sideAudio(const std::vector<float>& recording, const std::vector<TranscriptSegment>& segments, Side side);

// The clustering's speaker for each transcript segment of the side: the one that covers
// most of its piece; nullopt where none covers any. Indexed like the transcript.
std::vector<std::optional<int>> speakersOfPieces(const SideAudio& side, const std::vector<RawSegment>& raw,
                                                 size_t segmentCount);

// The speakers that some segment carries, in the list's order.
std::vector<Speaker> speakersWithLines(const std::vector<Speaker>& speakers,
                                       const std::vector<TranscriptSegment>& segments);

}  // namespace vesko
