/*
 * Tests a text for signs that a recognizer made it up: no characters at all, a stock phrase at the
 * start, very few characters, or heavy repetition. IsHallucination decodes the bytes into
 * lower-cased code points, trims them and stops at the first test that matches. trimText works on
 * the original bytes instead, so case and invalid bytes in what it keeps stay as they were. Both
 * share one definition of white space, and neither keeps state between calls.
 */
#include "services/hallucination_filter.h"

#include <glib.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace vesko {
namespace {

// Unicode White_Space, as the rest of the program's text handling counts it.
bool isSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Code points of text, lower-cased. A byte that does not start valid UTF-8 counts as
// one replacement character: recognizers can cut a multi-byte character in half.
std::u32string lowerCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // -1 is an invalid sequence, -2 one cut off by the end. Moving on a single byte finds the
        // next valid start: E2 82 61 gives two replacement characters, then "a".
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        out.push_back(static_cast<char32_t>(g_unichar_tolower(c)));
        p = g_utf8_next_char(p);
    }
    return out;
}

// Entries must be lower case to match. The size must equal their number: a spare element would be
// an empty phrase, which starts any text.
constexpr std::array<std::u32string_view, 19> kStockPhrases = {
    U"thanks for watching", U"thank you for watching", U"thanks for listening", U"thank you for listening",
    U"please subscribe",    U"like and subscribe",     U"see you next time",    U"see you in the next",
    U"bye bye",             U"goodbye",                U"the end",              U"subtitles by",
    U"translated by",       U"copyright",              U"you",                  U"...",
    U"thank you.",          U"thanks.",                U"bye.",
};

// The code point at p, or -1 when p does not start valid UTF-8.
long codePointAt(const char* p, const char* end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return -1;
    return static_cast<long>(c);
}

}  // namespace

std::string trimText(std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e) {
        long c = codePointAt(b, e);
        if (c < 0 || !isSpace(static_cast<char32_t>(c))) break;
        b = g_utf8_next_char(b);
    }
    while (e > b) {
        // Step back over continuation bytes to the start of the last character.
        const char* p = e - 1;
        while (p > b && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) --p;
        long c = codePointAt(p, e);
        // The character must end exactly at e. For a space followed by a stray 0x80, p lands on
        // the space but e is one byte further, so trimming stops.
        if (c < 0 || g_utf8_next_char(p) != e || !isSpace(static_cast<char32_t>(c))) break;
        e = p;
    }
    return std::string(b, static_cast<size_t>(e - b));
}

bool IsHallucination(std::string_view text) {
    std::u32string s = lowerCodePoints(text);
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    std::u32string_view norm(s.data() + b, e - b);
    if (norm.empty()) return true;

    // Prefixes on characters, not words: "you" also catches "your ...".
    for (auto phrase : kStockPhrases) {
        if (norm.starts_with(phrase)) return true;
    }
    if (norm.size() < 3) return true;

    std::vector<std::u32string_view> words;
    for (size_t i = 0; i < norm.size();) {
        while (i < norm.size() && isSpace(norm[i])) ++i;
        size_t start = i;
        while (i < norm.size() && !isSpace(norm[i])) ++i;
        if (i > start) words.push_back(norm.substr(start, i - start));
    }
    const size_t n = words.size();

    if (n >= 3) {
        std::map<std::u32string_view, size_t> counts;
        for (auto w : words) ++counts[w];
        for (const auto& [w, count] : counts) {
            // Two equal words of three (0.67) pass, three of four (0.75) do not.
            if (static_cast<double>(count) / static_cast<double>(n) > 0.7) return true;
        }
    }
    if (n <= 5) return false;

    std::map<std::u32string, size_t> pairs;
    for (size_t i = 0; i + 1 < n; ++i) {
        std::u32string key(words[i]);
        key += U' ';
        key += words[i + 1];
        ++pairs[key];
    }
    // Catches alternation that word counts miss: in "a b a b a b" each word has a share of 0.5,
    // but "a b" is three of five pairs, 0.6.
    for (const auto& [key, count] : pairs) {
        if (count >= 3 && static_cast<double>(count) / static_cast<double>(n - 1) > 0.5) return true;
    }
    return false;
}

}  // namespace vesko
