#pragma once
// What a finished recording needs of speaker diarization. The diarization service
// implements it; the speech-recognition service holds one (absent = no diarization).
#include <exception>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/sessions/session_record.h"

namespace vesko {

struct DiarizationResult {
    std::vector<TranscriptSegment> segments;  // times and speaker ids
    std::vector<Speaker> speakers;
};

class SessionDiarizer {
public:
    virtual ~SessionDiarizer() = default;
    // sessionID serves only the log lines.
    virtual Result<DiarizationResult> DiarizeSession(const std::string& sessionID,
                                                     const std::vector<float>& samples) = 0;
};

// A diarizer that throws (out of memory on a long recording) fails like one that returns an
// error, so its caller still reports it and keeps the session.
inline Result<DiarizationResult> diarizeOrFail(SessionDiarizer& diarizer, const std::string& sessionID,
                                               const std::vector<float>& samples) {
    try {
        return diarizer.DiarizeSession(sessionID, samples);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace vesko
