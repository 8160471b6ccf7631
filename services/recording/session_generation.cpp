/*
 * Turns a stored session's transcript into a title, a summary and tags through a language model
 * callback, and writes the answer back to the session store. generateAsPreferred() is the filtered
 * way in: it works out the wanted parts, checks the transcript's length and hands over to
 * generate(), which makes the request without those checks. The wanted parts do not shape the
 * request; they only pick what is stored from the combined answer.
 */
#include "services/recording/session_generation.h"

#include "core/log.h"
#include "core/unicode_text.h"

namespace vesko {

GenerationParts autoGenerationParts(const Preferences& p) {
    return {p.AutoGenerateTitle, p.AutoGenerateSummary, p.AutoGenerateTags};
}

std::string transcriptText(const std::vector<TranscriptSegment>& segments) {
    std::string text;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) text += ' ';
        text += segments[i].Text;
    }
    return text;
}

// The limit itself is still too short: 20 characters give false, 21 give true. Spaces inside the
// text count, those at its ends do not.
bool wantsGeneration(const std::string& text) { return codePoints(trimSpace(text)).size() > kMinGenerationChars; }

GeneratedFields generatedFields(const CombinedGeneration& g, const GenerationParts& parts) {
    GeneratedFields f;
    if (parts.title) f.Title = g.Title;
    if (parts.summary) f.Summary = g.Summary;
    if (parts.tags) f.Tags = g.Tags;
    return f;
}

SessionGeneration::SessionGeneration(SessionStore& sessions, CombinedGenerator generate, shell::EventSink* events)
    : sessions_(sessions), generate_(std::move(generate)), events_(events) {}

void SessionGeneration::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

Result<Session> SessionGeneration::generate(const std::string& sessionID, const GenerationParts& parts) {
    // Failures below leave through here, so the log, the event and the returned error carry the
    // same message.
    auto failed = [&](const Error& e) -> Result<Session> {
        VLOGT(Recording, "Generation failed for session %s: %s", sessionID.c_str(), e.message.c_str());
        emit("generation:error", Json{{"sessionId", sessionID}, {"error", e.message}});
        return std::unexpected(e);
    };
    emit("generation:started", Json{{"sessionId", sessionID}});
    auto session = sessions_.GetSession(sessionID);
    if (!session) return failed(session.error());
    if (!generate_) return failed(Error{"no language model service"});
    std::string text = transcriptText(session->Segments.value_or(std::vector<TranscriptSegment>{}));
    VLOGT(Recording, "Generating title, summary and tags for session %s", sessionID.c_str());
    auto generated = generate_(text, [&](int part, int parts) {
        emit("generation:progress", Json{{"sessionId", sessionID}, {"part", part}, {"parts", parts}});
    });
    if (!generated) return failed(generated.error());
    // The session that comes back supplies the event below, so a part that was not wanted is
    // reported with its stored value and not with the model's.
    auto stored = sessions_.ApplyGeneration(sessionID, generatedFields(*generated, parts));
    if (!stored) return failed(stored.error());
    Json done = Json::object();
    done["sessionId"] = sessionID;
    done["title"] = stored->Title;
    done["summary"] = stored->Summary;
    // Unset tags go out as an empty list, not as null.
    done["tags"] = stored->Tags.value_or(std::vector<std::string>{});
    emit("generation:complete", done);
    VLOGT(Recording, "Stored generated fields for session %s", sessionID.c_str());
    return stored;
}

void SessionGeneration::generateAsPreferred(const std::string& sessionID, const Preferences& p) {
    if (!generate_) return;  // no language model in this program
    GenerationParts parts = autoGenerationParts(p);
    if (!parts.any()) {
        VLOGT(Recording, "Auto-generation is off for titles, summaries and tags");
        return;
    }
    // This read only serves the length check; generate() loads the session again for the request.
    auto session = sessions_.GetSession(sessionID);
    if (!session) {
        VLOGT(Recording, "Generation skipped, session %s: %s", sessionID.c_str(), session.error().message.c_str());
        return;
    }
    if (!wantsGeneration(transcriptText(session->Segments.value_or(std::vector<TranscriptSegment>{})))) {
        VLOGT(Recording, "Transcript of session %s too short for generation", sessionID.c_str());
        return;
    }
    (void)generate(sessionID, parts);
}

}  // namespace vesko
