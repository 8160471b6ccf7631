#pragma once
// Who speaks in a session. A segment holds its speaker's key, the speaker's id
// ("speaker-0"); the session's speaker list gives each id its label, the name shown.
// Earlier versions wrote a renamed speaker's name into the segments instead.
#include <string>
#include <vector>

#include "services/sessions/session_record.h"

namespace vesko {

// What to show for a segment's speaker key: the label of the speaker with that id, or
// the key itself when the list lacks that speaker or its label is empty.
const std::string& speakerLabel(const Session& s, const std::string& key);

// The ids of the speakers that `speaker` names: its own id when it is a speaker's id,
// else the ids of the speakers labelled so (none for an empty text).
std::vector<std::string> speakerIDsNamed(const Session& s, const std::string& speaker);

// Puts the speaker's id back into segments that an earlier version left holding the
// speaker's name: a key that is no speaker's id and the label of exactly one speaker
// becomes that speaker's id. Anything else (a label two speakers share, a key that is
// an id) stays. Returns whether a segment changed.
bool restoreSpeakerIDs(Session& s);

}  // namespace vesko
