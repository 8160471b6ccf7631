#pragma once
// The session record and its file format (session.json), shared with the page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/rfc3339.h"

namespace vesko {

// One recognised utterance; times in seconds from the start of the recording.
struct TranscriptSegment {
    std::string Text;
    double StartTime = 0;
    double EndTime = 0;
    // The speaker's id; the name shown is that speaker's label in Session::Speakers
    // (session_speakers.h). Files of earlier versions may hold a name. Omitted from the
    // file when empty.
    std::string SpeakerID;
    // Corrected by a person (text or speaker): a later speaker detection keeps its
    // speaker. Omitted from the file when false.
    bool Edited = false;
    // Where it was heard: "microphone", "system" (the far side of a call) or "both".
    // Omitted from the file when empty: recordings without system audio.
    std::string Source{};

    bool operator==(const TranscriptSegment&) const = default;
};

struct Speaker {
    std::string ID;
    std::string Label;

    bool operator==(const Speaker&) const = default;
};

// Lists that a file did not have stay absent (nullopt, written as null); empty lists are
// written as []. Speakers and VideoPath are left out of the file while empty.
struct Session {
    std::string ID;
    std::string Title;
    std::string Summary;
    std::optional<std::vector<std::string>> Tags;
    std::string Language;
    Timestamp CreatedAt;
    Timestamp UpdatedAt;
    double Duration = 0;
    std::string AudioPath;
    std::string VideoPath;
    std::optional<std::vector<TranscriptSegment>> Segments;
    std::vector<Speaker> Speakers;
    // Saved from what a recording cut short (a crash, a kill) left on disk; written only when set.
    bool Recovered = false;

    bool operator==(const Session&) const = default;
};

Json toJson(const TranscriptSegment& s);
Result<void> fromJson(const Json& j, TranscriptSegment& s);
Json toJson(const Speaker& s);
Result<void> fromJson(const Json& j, Speaker& s);
Json toJson(const Session& s);
// Decodes into the given record; members the JSON lacks leave their fields as they are.
Result<void> fromJson(const Json& j, Session& s);

// The bytes of session.json. Fails for what the format cannot carry (a NaN or infinite
// number, a year outside 0000-9999).
Result<std::string> encodeSession(const Session& s);
// session.json bytes into a fresh record.
Result<Session> decodeSession(std::string_view bytes);

}  // namespace vesko
