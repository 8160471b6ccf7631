/*
 * Decodes UTF-8 by hand and builds trimming, simple lower-casing and code point conversion on top.
 * Those three walk the text through decodeAt, which reports a length of at least one byte, so
 * malformed input cannot stall them. lowerTextFull and foldCase go through GLib's whole-string
 * functions instead, by way of withGlib.
 */
#include "core/unicode_text.h"

#include <glib.h>

#include "core/json.h"

namespace vesko {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character at s[i]; n is its length in bytes (1 for an invalid byte).
char32_t decodeAt(std::string_view s, size_t i, size_t& n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Set before the checks, so a failing return leaves the length at 1 and the caller resumes at
    // the very next byte.
    n = 1;
    if (c < 0x80) return c;
    size_t len;
    char32_t cp;
    // The lead byte gives the length and the top bits: 0xC3 announces two bytes and carries 3, and
    // a following 0xA9 makes (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return kInvalid;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // s.
    if (i + len > s.size()) return kInvalid;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms are refused: 0xC0 0x80 would decode to 0, which has to be written as a single
    // byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return kInvalid;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    n = len;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    char buf[6];
    int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
    out.append(buf, static_cast<size_t>(n));
}

using CaseFn = gchar* (*)(const gchar*, gssize);

// GLib's case functions take NUL-terminated valid UTF-8: NULs are carried across between
// pieces, and stray bytes become U+FFFD first, as they would on their way through a file.
std::string withGlib(std::string_view s, CaseFn fn) {
    std::string out;
    out.reserve(s.size());
    // The test is <= because a text ending in NUL leads to one more round with start at the end;
    // that round finds an empty piece and breaks.
    for (size_t start = 0; start <= s.size();) {
        size_t end = s.find('\0', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view piece = s.substr(start, end - start);
        if (!piece.empty()) {
            // Declared outside the branch below because piece may point into it until fn has
            // returned.
            std::string clean;
            if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
                clean = sanitizeUtf8(piece);
                piece = clean;
            }
            gchar* mapped = fn(piece.data(), static_cast<gssize>(piece.size()));
            out += mapped;
            g_free(mapped);
        }
        if (end == s.size()) break;
        out += '\0';
        start = end + 1;
    }
    return out;
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n;
        char32_t c = decodeAt(s, begin, n);
        if (c == kInvalid || !isUnicodeSpace(c)) break;
        begin += n;
    }
    // The end: walk forward and remember where the last non-space character ended.
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        size_t n;
        char32_t c = decodeAt(s, i, n);
        i += n;
        // Spaces inside the text are skipped over here and kept, since a later non-space character
        // moves end past them.
        if (c == kInvalid || !isUnicodeSpace(c)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n;
        char32_t c = decodeAt(s, i, n);
        i += n;
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (c == kInvalid) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
        }
    }
    return out;
}

std::string lowerTextFull(std::string_view s) { return withGlib(s, g_utf8_strdown); }

std::string foldCase(std::string_view s) { return withGlib(s, g_utf8_casefold); }

std::u32string codePoints(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n;
        char32_t c = decodeAt(s, i, n);
        i += n;
        out.push_back(c == kInvalid ? 0xFFFD : c);
    }
    return out;
}

}  // namespace vesko
