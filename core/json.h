#pragma once
// JSON as the program writes it: two-space indentation, keys in insertion order,
// numbers in their shortest exact form (0.008, 0.5, 30), invalid UTF-8 replaced by U+FFFD.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

using Json = nlohmann::ordered_json;

// indent < 0: compact, one line.
std::string encodeJson(const Json& value, int indent = 2);

// Appends value, compact, to out (a reply written behind its prefix without a copy).
void appendJson(std::string& out, const Json& value);

// Parses one JSON text; the error reads like "invalid character ... " style text.
Result<Json> parseJson(std::string_view text);

// Shortest decimal text of a double that reads back as the same value.
std::string formatNumber(double v);

// The shortest decimal that reads back as the same 32-bit float, as a double; what a
// float is written as in JSON.
double shortestFloat32(float v);

// Replaces each invalid UTF-8 byte with U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Appends s as a JSON string, escaped as encodeJson escapes strings.
void appendJsonString(std::string& out, std::string_view s);

// JSON text encoded earlier (records kept in encoded form), which encodeJson writes out
// as it is. It travels as Json's binary value, for which the program has no other use;
// the text must be one valid JSON value.
Json rawJson(std::string_view text);

// Member lookup as decoders of records do it: exact key first, then ignoring ASCII case.
const Json* findMember(const Json& object, std::string_view key);

}  // namespace vesko
