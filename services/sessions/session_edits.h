#pragma once
// The changes the store's edits make to a session record, each to the fields it owns.
// Pure: the store applies them under the session's file lock.
#include <string>
#include <vector>

#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"

namespace vesko {

// Each transcript segment takes the non-empty speaker of the diarized segment that
// overlaps it longest (first one among equals); no positive overlap keeps its own.
void mergeSpeakerLabels(std::vector<TranscriptSegment>& transcript, const std::vector<TranscriptSegment>& diarized);

// A speaker detection: the segments' speakers merged by overlap, the speaker list replaced.
void applyDiarization(Session& s, const std::vector<TranscriptSegment>& diarized, std::vector<Speaker> speakers);

// Title and summary when given and not empty; tags when given, an empty list included.
void applyGeneration(Session& s, const GeneratedFields& fields);

// Gives the speakers that `speaker` names (speakerIDsNamed) the label `name`. Segments
// keep their keys; a key that segments carry and no speaker has as its id gets an entry
// of its own, so the name shows for those segments too.
void renameSpeaker(Session& s, const std::string& speaker, const std::string& name);

}  // namespace vesko
