#pragma once
// What a recording and speaker detection need of the session store. SessionService is
// the implementation; speech and speakers hold this, not the service, so neither
// depends on the store's listing, search and export.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/sessions/session_record.h"

namespace vesko {

// What a generation writes; an unset part is left as it is.
struct GeneratedFields {
    std::optional<std::string> Title;              // replaces the title unless empty
    std::optional<std::string> Summary;            // replaces the summary unless empty
    std::optional<std::vector<std::string>> Tags;  // replaces the tags (an empty list clears them)
};

// The edits below each read, change and write the session under its file lock and touch
// only the fields they own, so edits from several threads never undo each other.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual Result<Session> CreateSession(std::string language) = 0;
    virtual Result<Session> GetSession(std::string id) = 0;
    // The caller sends the whole record; it replaces the stored one.
    virtual Result<void> SaveSession(Session session) = 0;
    // Merges diarized speaker identifiers into the stored segments by time overlap and
    // stores the speakers. Only sessions in the index.
    virtual Result<void> UpdateDiarization(std::string id, std::vector<TranscriptSegment> segments,
                                           std::vector<Speaker> speakers) = 0;
    // Returns the session as stored afterwards. Only sessions in the index.
    virtual Result<Session> ApplyGeneration(std::string id, GeneratedFields fields) = 0;
    // speaker: a speaker's id, or (sessions of earlier versions, or a page that knows a label) its current label.
    // Changes the label only; the segments keep the speaker's id. Only sessions in the index.
    virtual Result<void> RenameSpeaker(std::string id, std::string speaker, std::string name) = 0;
    virtual Result<std::vector<float>> LoadSessionAudio(std::string id) = 0;
    virtual Result<std::string> GetSessionAudioPath(std::string id) = 0;
};

}  // namespace vesko
