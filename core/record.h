#pragma once
// Flat records described by a field table, so that the file format (key order,
// omit-when-empty) and the decoder's rules live in one place per record.
//
// Decoding follows the rules the stored files were written for: members are matched by
// key (exact, then ignoring case), unknown members are ignored, null leaves a field as
// it is, and a value of the wrong type is an error naming the key.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/rfc3339.h"
#include "core/strings.h"

namespace vesko {

template <class R>
struct Field {
    const char* key;
    std::variant<std::string R::*, bool R::*, int64_t R::*, double R::*, std::vector<std::string> R::*> member;
    bool omitEmpty = false;
};

template <class R>
Json encodeRecord(const R& rec, const std::vector<Field<R>>& fields) {
    Json out = Json::object();
    for (const auto& f : fields) {
        std::visit(
            [&](auto m) {
                const auto& v = rec.*m;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    if (f.omitEmpty && v.empty()) return;
                } else {
                    if (f.omitEmpty && v == V{}) return;
                }
                out[f.key] = v;
            },
            f.member);
    }
    return out;
}

const char* jsonTypeName(const Json& v);

// The one text of a JSON value that does not fit where it is decoded:
// "json: cannot unmarshal <JSON type> into <target> of type <type>", where target is
// "value" or "field Session.title".
std::unexpected<Error> unmarshalError(const Json& v, std::string_view target, std::string_view type);
// unmarshalError for the member key of the record named record.
std::unexpected<Error> fieldError(const Json& v, std::string_view record, std::string_view key,
                                  std::string_view type);

// The member key of in, or null when it is absent or null.
const Json* presentMember(const Json& in, std::string_view key);

// Members read one at a time, for records a field table cannot describe (lists, times,
// embeddings). Under the same rules as decodeRecord: an absent or null member leaves
// out as it is.
Result<void> decodeStringMember(const Json& in, const char* record, const char* key, std::string& out);
Result<void> decodeNumberMember(const Json& in, const char* record, const char* key, double& out);
// An RFC 3339 text.
Result<void> decodeTimeMember(const Json& in, const char* record, const char* key, Timestamp& out);

template <class R>
Result<void> decodeRecord(const Json& in, R& rec, const std::vector<Field<R>>& fields,
                          const char* recordName) {
    if (in.is_null()) return {};
    if (!in.is_object()) return unmarshalError(in, "value", recordName);
    for (const auto& f : fields) {
        const Json* v = findMember(in, f.key);
        if (!v || v->is_null()) continue;
        auto mismatch = [&](const char* want) { return fieldError(*v, recordName, f.key, want); };
        Result<void> r = std::visit(
            [&](auto m) -> Result<void> {
                auto& dst = rec.*m;
                using V = std::decay_t<decltype(dst)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    if (!v->is_string()) return mismatch("string");
                    dst = v->template get<std::string>();
                } else if constexpr (std::is_same_v<V, bool>) {
                    if (!v->is_boolean()) return mismatch("bool");
                    dst = v->template get<bool>();
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    if (v->is_number_integer()) {
                        dst = v->template get<int64_t>();
                    } else if (v->is_number_unsigned()) {
                        uint64_t u = v->template get<uint64_t>();
                        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                            return mismatch("int64");
                        }
                        dst = static_cast<int64_t>(u);
                    } else {
                        return mismatch("int64");
                    }
                } else if constexpr (std::is_same_v<V, double>) {
                    if (!v->is_number()) return mismatch("float64");
                    dst = v->template get<double>();
                } else {
                    if (!v->is_array()) return mismatch("[]string");
                    V list;
                    for (const auto& item : *v) {
                        if (!item.is_string()) return fieldError(item, recordName, f.key, "string");
                        list.push_back(item.template get<std::string>());
                    }
                    dst = std::move(list);
                }
                return {};
            },
            f.member);
        if (!r) return r;
    }
    return {};
}

}  // namespace vesko
