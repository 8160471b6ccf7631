/*
 * Converts sessions, with their transcript segments and speakers, to and from JSON. Segments and
 * speakers go through field tables, while Session is written and read by hand because its members
 * differ in how absent, null and empty are treated. encodeSession() and decodeSession() are the
 * text-level entry points: the first checks the values before it calls toJson(), the second parses
 * and fills a fresh Session. Decoding stops at the first error and passes it up.
 */
#include "services/session_record.h"

#include <cmath>

#include "core/record.h"
#include "core/strings.h"

namespace vesko {
namespace {

// One table serves both encoding and decoding, so the two directions cannot disagree on a key. It
// is built on first use and then shared.
const std::vector<Field<TranscriptSegment>>& segmentFields() {
    using S = TranscriptSegment;
    static const std::vector<Field<S>> fields = {
        {"text", &S::Text},
        {"startTime", &S::StartTime},
        {"endTime", &S::EndTime},
        {"speakerId", &S::SpeakerID, true},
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

std::unexpected<Error> mismatch(const Json& v, const char* key, const char* want) {
    return fail(strf("json: cannot unmarshal %s into field Session.%s of type %s", jsonTypeName(v), key,
                     want));
}

// A missing or null member is no error and leaves out as it was, so a default or an earlier value
// survives. The other scalar decoders follow the same rule.
Result<void> decodeString(const Json& in, const char* key, std::string& out) {
    const Json* v = findMember(in, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get<std::string>();
    return {};
}

Result<void> decodeNumber(const Json& in, const char* key, double& out) {
    const Json* v = findMember(in, key);
    if (!v || v->is_null()) return {};
    // Whole numbers are accepted as well: 3 is read as 3.0.
    if (!v->is_number()) return mismatch(*v, key, "float64");
    out = v->get<double>();
    return {};
}

Result<void> decodeTime(const Json& in, const char* key, Timestamp& out) {
    const Json* v = findMember(in, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return mismatch(*v, key, "time");
    auto t = parseRFC3339(v->get_ref<const std::string&>());
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
}

// A list member: null clears it (absent again), an array replaces it element by element.
template <class T, class DecodeOne>
Result<void> decodeList(const Json& in, const char* key, std::optional<std::vector<T>>& out, DecodeOne one) {
    const Json* v = findMember(in, key);
    // Unlike null, a missing member leaves the present list alone.
    if (!v) return {};
    if (v->is_null()) {
        out.reset();
        return {};
    }
    if (!v->is_array()) return mismatch(*v, key, "list");
    // Collected on the side and moved into place at the end, so a bad element leaves the old list
    // untouched.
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

// Call only with a value that is not finite: the sign alone picks between the two infinities, so a
// finite number would be reported as one of them.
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

// Unset tags and segments are written as null, and set but empty ones as [], so the difference
// survives a round trip. An empty video path and an empty speaker list are left out altogether.
// Nothing is checked here; encodeSession() does that first.
Json toJson(const Session& s) {
    Json out = Json::object();
    out["id"] = s.ID;
    out["title"] = s.Title;
    out["summary"] = s.Summary;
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
    return out;
}

// Works as an update: members missing from the input keep their value in s. They are assigned one
// after another, so after an error the earlier ones have already changed; a caller who needs all
// or nothing should decode into a fresh Session, as decodeSession() does.
Result<void> fromJson(const Json& in, Session& s) {
    if (in.is_null()) return {};
    if (!in.is_object()) {
        return fail(strf("json: cannot unmarshal %s into value of type Session", jsonTypeName(in)));
    }
    Result<void> r;
    if (!(r = decodeString(in, "id", s.ID))) return r;
    if (!(r = decodeString(in, "title", s.Title))) return r;
    if (!(r = decodeString(in, "summary", s.Summary))) return r;
    r = decodeList(in, "tags", s.Tags, [](const Json& e, std::string& out) -> Result<void> {
        // A null element still takes its place in the list, as an empty string.
        if (e.is_null()) return {};
        if (!e.is_string()) return mismatch(e, "tags", "string");
        out = e.get<std::string>();
        return {};
    });
    if (!r) return r;
    if (!(r = decodeString(in, "language", s.Language))) return r;
    if (!(r = decodeTime(in, "createdAt", s.CreatedAt))) return r;
    if (!(r = decodeTime(in, "updatedAt", s.UpdatedAt))) return r;
    if (!(r = decodeNumber(in, "duration", s.Duration))) return r;
    if (!(r = decodeString(in, "audioPath", s.AudioPath))) return r;
    if (!(r = decodeString(in, "videoPath", s.VideoPath))) return r;
    r = decodeList(in, "segments", s.Segments,
                   [](const Json& e, TranscriptSegment& out) { return fromJson(e, out); });
    if (!r) return r;
    // Speakers is a plain list that cannot hold "unset", so it is decoded into an optional first.
    std::optional<std::vector<Speaker>> speakers;
    r = decodeList(in, "speakers", speakers, [](const Json& e, Speaker& out) { return fromJson(e, out); });
    if (!r) return r;
    // A missing key keeps the present speakers, null empties them and an array replaces them.
    if (findMember(in, "speakers")) s.Speakers = speakers ? std::move(*speakers) : std::vector<Speaker>{};
    return {};
}

// Refuses what the format cannot hold, before any text is made: JSON has no NaN or infinity, and
// the time format has only four digits for the year. One bad segment time is enough to fail the
// whole session.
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
    // Starts from default values, so members missing from the text keep those defaults, and a
    // failed decode hands out no half-filled session.
    Session s;
    if (auto r = fromJson(*j, s); !r) return std::unexpected(r.error());
    return s;
}

}  // namespace vesko
