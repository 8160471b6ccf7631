#pragma once
// The changes the store's edits make to a session record, each to the fields it owns.
// Pure: the store applies them under the session's file lock.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"

namespace vesko {

// Each transcript segment takes the non-empty speaker of the diarized segment that
// overlaps it longest (first one among equals); no positive overlap keeps its own, and
// an edited segment keeps its own too: a person chose it.
void mergeSpeakerLabels(std::vector<TranscriptSegment>& transcript, const std::vector<TranscriptSegment>& diarized);

// A speaker detection: the segments' speakers merged by overlap, the speaker list
// replaced. The speakers edited segments carry keep their names: one the new list lacks
// is carried over, one whose id the new list gives another name gets a new id.
void applyDiarization(Session& s, const std::vector<TranscriptSegment>& diarized, std::vector<Speaker> speakers);

// Title and summary when given and not empty; tags when given, an empty list included.
void applyGeneration(Session& s, const GeneratedFields& fields);

// Gives the speakers that `speaker` names (speakerIDsNamed) the label `name`. Segments
// keep their keys; a key that segments carry and no speaker has as its id gets an entry
// of its own, so the name shows for those segments too.
void renameSpeaker(Session& s, const std::string& speaker, const std::string& name);

// The corrections a person makes. Each refuses what it cannot do and leaves s as it was;
// true when it changed s. A changed segment is marked Edited.

// The segment's text, trimmed; its times and speaker stay.
Result<bool> setSegmentText(Session& s, int64_t index, const std::string& text);
// speaker: the id of one of the session's speakers, or a key that segments carry.
Result<bool> setSegmentSpeaker(Session& s, int64_t index, const std::string& speaker);
// A new speaker labelled with the trimmed label; returns its id, "speaker-N" with the
// lowest N that no speaker and no segment uses.
Result<std::string> addSpeaker(Session& s, const std::string& label);
// addSpeaker and setSegmentSpeaker as one change: a segment that is not there leaves
// no speaker behind without a line.
Result<std::string> moveToNewSpeaker(Session& s, int64_t index, const std::string& label);

}  // namespace vesko
