/*
 * Converts sessions, their segments and their speakers between the C++ structs and JSON, and a
 * whole session to and from text. Segments and speakers go through field tables that serve both
 * directions, while the session's members are handled one by one because lists may be absent and
 * some members are left out. Encoding rejects values the format cannot carry before it builds any
 * JSON. Decoding stops at the first error and hands it up as a Result.
 */
#include "services/sessions/session_record.h"

#include <cmath>

#include "core/record.h"
#include "core/strings.h"

namespace vesko {
namespace {

// One table drives both toJson and fromJson for a segment, so an entry added here changes reading
// and writing together. The static is built on first use, and the returned reference stays valid
// afterwards.
const std::vector<Field<TranscriptSegment>>& segmentFields() {
    using S = TranscriptSegment;
    // The trailing true marks the members that are left out of the file while empty or false.
    static const std::vector<Field<S>> fields = {
        {"text", &S::Text},
        {"startTime", &S::StartTime},
        {"endTime", &S::EndTime},
        {"speakerId", &S::SpeakerID, true},
        {"edited", &S::Edited, true},
        {"source", &S::Source, true},
    };
    return fields;
}

const std::vector<Field<Speaker>>& speakerFields() {
    static const std::vector<Field<Speaker>> fields = {
        {"id", &Speaker::ID},
        {"label", &Speaker::Label},
    };
    return fields;
}

// Returns the bare unexpected value, which converts to whichever Result the caller returns.
std::unexpected<Error> mismatch(const Json& v, const char* key, const char* want) {
    return fieldError(v, "Session", key, want);
}

// A list member: null clears it (absent again), an array replaces it element by element.
template <class T, class DecodeOne>
Result<void> decodeList(const Json& in, const char* key, std::optional<std::vector<T>>& out, DecodeOne one) {
    const Json* v = findMember(in, key);
    // A missing key is success and leaves the caller's list untouched, unlike null, which resets
    // it.
    if (!v) return {};
    if (v->is_null()) {
        out.reset();
        return {};
    }
    if (!v->is_array()) return mismatch(*v, key, "list");
    // Elements collect in a local vector, so a bad third element returns its error with the
    // caller's list still as it was.
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& e : *v) {
        T item{};
        if (auto r = one(e, item); !r) return r;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// Expects a value that already failed isfinite: once NaN is ruled out only the infinities remain,
// and the sign picks between them.
std::string numberProblem(double v) {
    if (std::isnan(v)) return "json: unsupported value: NaN";
    return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

Json toJson(const TranscriptSegment& s) { return encodeRecord(s, segmentFields()); }
Result<void> fromJson(const Json& j, TranscriptSegment& s) {
    return decodeRecord(j, s, segmentFields(), "TranscriptSegment");
}

Json toJson(const Speaker& s) { return encodeRecord(s, speakerFields()); }
Result<void> fromJson(const Json& j, Speaker& s) { return decodeRecord(j, s, speakerFields(), "Speaker"); }

Json toJson(const Session& s) {
    Json out = Json::object();
    out["id"] = s.ID;
    out["title"] = s.Title;
    out["summary"] = s.Summary;
    // Null reads back through decodeList as nullopt, so an absent list and an empty one stay
    // distinct over a round trip.
    out["tags"] = s.Tags ? Json(*s.Tags) : Json(nullptr);
    out["language"] = s.Language;
    out["createdAt"] = formatRFC3339(s.CreatedAt);
    out["updatedAt"] = formatRFC3339(s.UpdatedAt);
    out["duration"] = s.Duration;
    out["audioPath"] = s.AudioPath;
    if (!s.VideoPath.empty()) out["videoPath"] = s.VideoPath;
    if (s.Segments) {
        Json segs = Json::array();
        for (const auto& seg : *s.Segments) segs.push_back(toJson(seg));
        out["segments"] = std::move(segs);
    } else {
        out["segments"] = nullptr;
    }
    if (!s.Speakers.empty()) {
        Json spk = Json::array();
        for (const auto& sp : s.Speakers) spk.push_back(toJson(sp));
        out["speakers"] = std::move(spk);
    }
    if (s.Recovered) out["recovered"] = true;
    return out;
}

// JSON null succeeds and changes nothing. Members are assigned as they are decoded, so an error in
// "duration" leaves the new id and title already in the record.
Result<void> fromJson(const Json& in, Session& s) {
    if (in.is_null()) return {};
    if (!in.is_object()) return unmarshalError(in, "value", "Session");
    Result<void> r;
    if (!(r = decodeStringMember(in, "Session", "id", s.ID))) return r;
    if (!(r = decodeStringMember(in, "Session", "title", s.Title))) return r;
    if (!(r = decodeStringMember(in, "Session", "summary", s.Summary))) return r;
    r = decodeList(in, "tags", s.Tags, [](const Json& e, std::string& out) -> Result<void> {
        // A null element keeps its default, so ["a", null] becomes "a" and an empty string.
        if (e.is_null()) return {};
        if (!e.is_string()) return mismatch(e, "tags", "string");
        out = e.get<std::string>();
        return {};
    });
    if (!r) return r;
    if (!(r = decodeStringMember(in, "Session", "language", s.Language))) return r;
    if (!(r = decodeTimeMember(in, "Session", "createdAt", s.CreatedAt))) return r;
    if (!(r = decodeTimeMember(in, "Session", "updatedAt", s.UpdatedAt))) return r;
    if (!(r = decodeNumberMember(in, "Session", "duration", s.Duration))) return r;
    if (!(r = decodeStringMember(in, "Session", "audioPath", s.AudioPath))) return r;
    if (!(r = decodeStringMember(in, "Session", "videoPath", s.VideoPath))) return r;
    r = decodeList(in, "segments", s.Segments,
                   [](const Json& e, TranscriptSegment& out) { return fromJson(e, out); });
    if (!r) return r;
    // Speakers is a plain vector but decodeList fills an optional, hence the detour through a
    // local.
    std::optional<std::vector<Speaker>> speakers;
    r = decodeList(in, "speakers", speakers, [](const Json& e, Speaker& out) { return fromJson(e, out); });
    if (!r) return r;
    // The local is nullopt for both a missing key and null, so the key is looked up again: missing
    // keeps the current speakers, null empties them.
    if (findMember(in, "speakers")) s.Speakers = speakers ? std::move(*speakers) : std::vector<Speaker>{};
    if (const Json* v = findMember(in, "recovered")) {
        if (!v->is_boolean() && !v->is_null()) return mismatch(*v, "recovered", "bool");
        // Null counts as false here; a missing key keeps the old value.
        s.Recovered = v->is_boolean() && v->get<bool>();
    }
    return {};
}

// The checks come first because toJson returns plain Json and has no way to report a failure.
Result<std::string> encodeSession(const Session& s) {
    for (const Timestamp* t : {&s.CreatedAt, &s.UpdatedAt}) {
        if (!rfc3339Writable(*t)) return fail("Time.MarshalJSON: year outside of range [0,9999]");
    }
    if (!std::isfinite(s.Duration)) return fail(numberProblem(s.Duration));
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            if (!std::isfinite(seg.StartTime)) return fail(numberProblem(seg.StartTime));
            if (!std::isfinite(seg.EndTime)) return fail(numberProblem(seg.EndTime));
        }
    }
    return encodeJson(toJson(s), 2);
}

Result<Session> decodeSession(std::string_view bytes) {
    auto j = parseJson(bytes);
    if (!j) return std::unexpected(j.error());
    Session s;
    if (auto r = fromJson(*j, s); !r) return std::unexpected(r.error());
    return s;
}

}  // namespace vesko
