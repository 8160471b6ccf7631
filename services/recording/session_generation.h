#pragma once
// Title, summary and tags for a stored session: which parts the preferences ask for, when
// a transcript is worth asking about, the request to the language model, and the result
// stored into the session under the store's lock ("generation:*" events).
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/llm/llm.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"
#include "shell/service.h"

namespace vesko {

// What generation needs of the language model: title, summary and tags of a transcript of
// any length; progress is told as each part of a long one begins.
using CombinedGenerator =
    std::function<Result<CombinedGeneration>(const std::string& transcript, const GenerationProgress& progress)>;

struct GenerationParts {
    bool title = true, summary = true, tags = true;
    bool any() const { return title || summary || tags; }
};

// The "Auto-generate" switches of the preferences.
GenerationParts autoGenerationParts(const Preferences& p);

// Transcripts this short (after trimming) carry too little for a useful title or summary.
inline constexpr size_t kMinGenerationChars = 20;
// Segment texts joined by single spaces.
std::string transcriptText(const std::vector<TranscriptSegment>& segments);
// Counted in characters, not bytes, so a short CJK transcript is not over-counted.
bool wantsGeneration(const std::string& text);
// An unwanted part stays unset, so the store leaves it as it is.
GeneratedFields generatedFields(const CombinedGeneration& g, const GenerationParts& parts);

class SessionGeneration {
public:
    // generate may be empty (no language model): every generation then fails. events may be null.
    SessionGeneration(SessionStore& sessions, CombinedGenerator generate, shell::EventSink* events);

    // Asks for the parts of the session's stored transcript and stores the answer;
    // "generation:started", "generation:progress" as each part of a long transcript begins,
    // then "generation:complete" or "generation:error". The session as stored afterwards.
    Result<Session> generate(const std::string& sessionID, const GenerationParts& parts);
    // After a recording or an import: the parts the preferences switch on, when the
    // transcript is long enough; otherwise nothing happens (logged). Failures are logged
    // and sent as events.
    void generateAsPreferred(const std::string& sessionID, const Preferences& p);

private:
    void emit(const std::string& name, const Json& data);

    SessionStore& sessions_;
    CombinedGenerator generate_;
    shell::EventSink* events_;
};

}  // namespace vesko
