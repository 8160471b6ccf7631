/*
 * Turns Json values into text and back, and repairs invalid UTF-8 on the way out. encodeJson and
 * appendJson both run the recursive encodeValue, which hands strings and keys to encodeString and
 * floating-point numbers to formatNumber. Output is only ever appended to the caller's string, so
 * nested values need no strings of their own. Text stored by rawJson passes through without being
 * checked or indented again.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_plain.h"
#include "core/strings.h"

namespace vesko {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 if invalid.
size_t utf8SeqLen(std::string_view s, size_t i) {
    // The lead byte gives the length and the first bits of the code point, and each continuation
    // byte adds six more. E2 80 A8 starts with 2, becomes 0x80, then 0x2028, and returns 3.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0, which needs one byte and not two.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    // Surrogates and values past U+10FFFF are not characters, even when the bit pattern is well
    // formed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

size_t plainRunEnd(std::string_view s, size_t i) {
    return static_cast<size_t>(plainJsonRunEnd(s.data() + i, s.data() + s.size()) - s.data());
}

void encodeString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // Runs of plain bytes are copied at once: replies of megabytes are mostly such runs.
        size_t run = plainRunEnd(s, i);
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8SeqLen(s, i);
        if (n == 0) {
            // One replacement for each bad byte, not for each broken sequence: a string ending in
            // the cut-off E2 80 gets two. Stepping by a single byte also lets a valid character
            // right after the bad byte be read.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n == 1) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) out += strf("\\u%04x", c);
                    else out += static_cast<char>(c);
            }
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // U+2028/U+2029 are line breaks to JavaScript.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.data() + i, n);
        }
        i += n;
    }
    out += '"';
}

void encodeValue(std::string& out, const Json& v, int indent, int depth) {
    auto newline = [&](int d) {
        // A negative indent makes this a no-op, which is all that turns the layout into one line
        // apart from the space after a colon.
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        // Kept apart from the signed case so that values above INT64_MAX don't come out negative.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_float: out += formatNumber(v.get<double>()); break;
        case Json::value_t::string: encodeString(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            if (v.empty()) { out += "[]"; break; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                encodeValue(out, e, indent, depth + 1);
            }
            newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) { out += "{}"; break; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                encodeString(out, it.key());
                out += indent < 0 ? ":" : ": ";
                encodeValue(out, it.value(), indent, depth + 1);
            }
            newline(depth);
            out += '}';
            break;
        }
        // The bytes rawJson stored go out as they are. They keep the layout they were encoded
        // with, even inside an indented document.
        case Json::value_t::binary: {
            const auto& text = v.get_binary();
            out.append(reinterpret_cast<const char*>(text.data()), text.size());
            break;
        }
        case Json::value_t::discarded: out += "null"; break;
    }
}

}  // namespace

std::string formatNumber(double v) {
    // JSON has no way to write infinity or NaN.
    if (!std::isfinite(v)) return "null";
    // Zero is below 1e-6 and would otherwise take the scientific form, "0e+00".
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    double a = std::fabs(v);
    // Fixed notation is limited to this range, so it needs at most 21 digits before the point and
    // fits buf; 1e300 written out would not.
    bool sci = a < 1e-6 || a >= 1e21;
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (sci) {
        // 1e-07 -> 1e-7, as other JSON writers print it
        auto e = s.find('e');
        // Matches only a two-digit exponent that starts with 0. In "1e-07" e is at 1 and four
        // characters remain, so the 0 goes; "1e+21" and "1e-300" stay as they are.
        if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
            s.erase(e + 2, 1);
        }
    }
    return s;
}

void appendJsonString(std::string& out, std::string_view s) { encodeString(out, s); }

Json rawJson(std::string_view text) {
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string encodeJson(const Json& value, int indent) {
    std::string out;
    encodeValue(out, value, indent, 0);
    return out;
}

void appendJson(std::string& out, const Json& value) { encodeValue(out, value, -1, 0); }

Result<Json> parseJson(std::string_view text) {
    // The library reports malformed text by throwing; the exception stops here and its message
    // becomes the error.
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // Steps through the input as encodeString does, so both replace the same bytes. The output
        // can outgrow the reserved size, since one bad byte becomes three.
        size_t n = utf8SeqLen(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

// The result points into object, so it is good only while object lives and isn't changed. Without
// an exact match the whole object is scanned: "id" in {"ID":1,"Id":2} finds 2. A value that is not
// an object has no members and gives null.
const Json* findMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it != object.end()) return &*it;
    const Json* found = nullptr;
    for (auto i = object.begin(); i != object.end(); ++i) {
        const std::string& k = i.key();
        // Sizes are compared first because key need not end in a NUL, and a shorter name must not
        // match as a prefix.
        if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) {
            found = &i.value();  // the last match wins, like a repeated key
        }
    }
    return found;
}

double shortestFloat32(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[32];
    // Formatting as a float picks the fewest digits that identify it, and reading them as a double
    // keeps those digits. 0.1f gives "0.1" and then 0.1, where a plain cast would give
    // 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

}  // namespace vesko
