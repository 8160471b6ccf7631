/*
 * Runs a chain of tests on recognized text and returns true at the first hit: empty, stock
 * opening, too short, one word repeated, one word pair repeated. The tests work on lower-cased,
 * trimmed code points, so case and outer spaces do not matter.
 */
#include "services/speech/hallucination_filter.h"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/unicode_text.h"

namespace vesko {
namespace {

constexpr std::array<std::u32string_view, 19> kStockPhrases = {
    U"thanks for watching", U"thank you for watching", U"thanks for listening", U"thank you for listening",
    U"please subscribe",    U"like and subscribe",     U"see you next time",    U"see you in the next",
    U"bye bye",             U"goodbye",                U"the end",              U"subtitles by",
    U"translated by",       U"copyright",              U"you",                  U"...",
    U"thank you.",          U"thanks.",                U"bye.",
};

}  // namespace

bool IsHallucination(std::string_view text) {
    std::u32string s = codePoints(lowerText(text));
    size_t b = 0, e = s.size();
    while (b < e && isUnicodeSpace(s[b])) ++b;
    while (e > b && isUnicodeSpace(s[e - 1])) --e;
    // A view into s, as are the words cut from it below, so s must not change after this point.
    std::u32string_view norm(s.data() + b, e - b);
    if (norm.empty()) return true;

    // Prefixes on characters, not words: "you" also catches "your ...".
    for (auto phrase : kStockPhrases) {
        if (norm.starts_with(phrase)) return true;
    }
    if (norm.size() < 3) return true;

    std::vector<std::u32string_view> words;
    for (size_t i = 0; i < norm.size();) {
        while (i < norm.size() && isUnicodeSpace(norm[i])) ++i;
        size_t start = i;
        while (i < norm.size() && !isUnicodeSpace(norm[i])) ++i;
        if (i > start) words.push_back(norm.substr(start, i - start));
    }
    const size_t n = words.size();

    if (n >= 3) {
        std::map<std::u32string_view, size_t> counts;
        for (auto w : words) ++counts[w];
        for (const auto& [w, count] : counts) {
            // Three equal words out of four give 0.75 and are dropped; two out of three give 0.67
            // and pass.
            if (static_cast<double>(count) / static_cast<double>(n) > 0.7) return true;
        }
    }
    if (n <= 5) return false;

    std::map<std::u32string, size_t> pairs;
    for (size_t i = 0; i + 1 < n; ++i) {
        // Words hold no spaces, so the separator keeps "a bc" and "ab c" apart.
        std::u32string key(words[i]);
        key += U' ';
        key += words[i + 1];
        ++pairs[key];
    }
    for (const auto& [key, count] : pairs) {
        // "a b a b a b" passes the single-word test at 0.5, but "a b" makes up three of its five
        // pairs, 0.6, so it is dropped.
        if (count >= 3 && static_cast<double>(count) / static_cast<double>(n - 1) > 0.5) return true;
    }
    return false;
}

}  // namespace vesko
