/*
 * Reads single members out of JSON objects and words the errors for values of the wrong type. The
 * decode functions share one path: presentMember finds the value, a type check turns a mismatch
 * into fieldError, and out is assigned last. A failed call therefore leaves out untouched.
 */
#include "core/record.h"

namespace vesko {

const char* jsonTypeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "null";
    }
}

std::unexpected<Error> unmarshalError(const Json& v, std::string_view target, std::string_view type) {
    // A string_view need not end in a zero, so each is printed with its length as the precision.
    return fail(strf("json: cannot unmarshal %s into %.*s of type %.*s", jsonTypeName(v),
                     static_cast<int>(target.size()), target.data(), static_cast<int>(type.size()), type.data()));
}

std::unexpected<Error> fieldError(const Json& v, std::string_view record, std::string_view key,
                                  std::string_view type) {
    // Record "Session" and key "title" give "field Session.title".
    std::string target = "field ";
    target.append(record).append(".").append(key);
    return unmarshalError(v, target, type);
}

const Json* presentMember(const Json& in, std::string_view key) {
    const Json* v = findMember(in, key);
    // Folding null into absent lets callers treat both with one test.
    return v && !v->is_null() ? v : nullptr;
}

Result<void> decodeStringMember(const Json& in, const char* record, const char* key, std::string& out) {
    const Json* v = presentMember(in, key);
    if (!v) return {};
    if (!v->is_string()) return fieldError(*v, record, key, "string");
    out = v->get<std::string>();
    return {};
}

Result<void> decodeNumberMember(const Json& in, const char* record, const char* key, double& out) {
    const Json* v = presentMember(in, key);
    if (!v) return {};
    // Integers pass too; those beyond 2^53 may be rounded when they become a double.
    if (!v->is_number()) return fieldError(*v, record, key, "float64");
    out = v->get<double>();
    return {};
}

Result<void> decodeTimeMember(const Json& in, const char* record, const char* key, Timestamp& out) {
    const Json* v = presentMember(in, key);
    if (!v) return {};
    if (!v->is_string()) return fieldError(*v, record, key, "time");
    auto t = parseRFC3339(v->get_ref<const std::string&>());
    // A string that is no valid time fails with the parser's own message, which does not name the
    // key.
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
}

}  // namespace vesko
