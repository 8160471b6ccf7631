#include "services/speakers/voice_profile.h"

#include <cmath>

#include "core/record.h"
#include "core/strings.h"

namespace vesko {
namespace {

std::unexpected<Error> mismatch(const Json& v, const char* key, const char* want) {
    return fieldError(v, "VoiceProfile", key, want);
}

// The float a JSON number was written from. The parser rounds the text to a double, and
// rounding that to a float can miss by one: of all finite floats, only the shortest text
// of ±7.038531e-26 lies so near the midpoint of two floats that its double falls on it.
// The float whose shortest text is this number is the one, else the nearest.
float float32FromJson(double d) {
    auto f = static_cast<float>(d);
    for (float c : {f, std::nextafter(f, -INFINITY), std::nextafter(f, INFINITY)}) {
        if (std::isfinite(c) && shortestFloat32(c) == d) return c;
    }
    return f;
}

// A number beyond float's range does not fit.
Result<void> decodeEmbedding(const Json& in, std::vector<float>& out) {
    const Json* v = findMember(in, "embedding");
    if (!v) return {};
    if (v->is_null()) {
        out.clear();
        return {};
    }
    if (!v->is_array()) return mismatch(*v, "embedding", "[]float32");
    std::vector<float> values;
    values.reserve(v->size());
    for (const Json& e : *v) {
        if (!e.is_number()) return mismatch(e, "embedding", "float32");
        double d = e.get<double>();
        if (std::isinf(static_cast<float>(d))) {
            return fail("json: cannot unmarshal number " + encodeJson(e, -1) + " into field VoiceProfile.embedding of type float32");
        }
        values.push_back(float32FromJson(d));
    }
    out = std::move(values);
    return {};
}

}  // namespace

Json toJson(const VoiceProfile& p) {
    Json out = Json::object();
    out["id"] = p.ID;
    out["name"] = p.Name;
    Json emb = Json::array();
    for (float v : p.Embedding) emb.push_back(shortestFloat32(v));
    out["embedding"] = std::move(emb);
    out["createdAt"] = formatRFC3339(p.CreatedAt);
    return out;
}

Result<void> fromJson(const Json& in, VoiceProfile& p) {
    if (in.is_null()) return {};
    if (!in.is_object()) return unmarshalError(in, "value", "VoiceProfile");
    if (auto r = decodeStringMember(in, "VoiceProfile", "id", p.ID); !r) return r;
    if (auto r = decodeStringMember(in, "VoiceProfile", "name", p.Name); !r) return r;
    if (auto r = decodeEmbedding(in, p.Embedding); !r) return r;
    return decodeTimeMember(in, "VoiceProfile", "createdAt", p.CreatedAt);
}

Result<std::string> encodeVoiceProfile(const VoiceProfile& p) {
    for (float v : p.Embedding) {
        if (std::isnan(v)) return fail("json: unsupported value: NaN");
        if (std::isinf(v)) return fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    }
    if (!rfc3339Writable(p.CreatedAt)) return fail("Time.MarshalJSON: year outside of range [0,9999]");
    return encodeJson(toJson(p), 2);
}

Result<VoiceProfile> decodeVoiceProfile(std::string_view bytes) {
    auto j = parseJson(bytes);
    if (!j) return std::unexpected(j.error());
    VoiceProfile p;
    if (auto r = fromJson(*j, p); !r) return std::unexpected(r.error());
    return p;
}

}  // namespace vesko
