#pragma once
// What a recording and speaker detection need of the session store. SessionService is
// the implementation; speech and speakers hold this, not the service, so neither
// depends on the store's listing, search and export.
#include <string>
#include <vector>

#include "core/result.h"
#include "services/sessions/session_record.h"

namespace vesko {

class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual Result<Session> CreateSession(std::string language) = 0;
    virtual Result<Session> GetSession(std::string id) = 0;
    // The caller sends the whole record; it replaces the stored one.
    virtual Result<void> SaveSession(Session session) = 0;
    // Merges diarized speaker labels into the stored segments by time overlap and stores
    // the speakers. Only sessions in the index.
    virtual Result<void> UpdateDiarization(std::string id, std::vector<TranscriptSegment> segments,
                                           std::vector<Speaker> speakers) = 0;
    virtual Result<std::vector<float>> LoadSessionAudio(std::string id) = 0;
    virtual Result<std::string> GetSessionAudioPath(std::string id) = 0;
};

}  // namespace vesko
