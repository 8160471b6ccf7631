#include "services/sessions/session_snippet.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "core/unicode_text.h"

namespace vesko {
namespace {

// Byte length in text of the character at i; 1 for a byte that is not valid UTF-8.
size_t charLength(std::string_view text, size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    gunichar u = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) return 1;
    return static_cast<size_t>(g_utf8_skip[c]);
}

// How many bytes the character takes once lowered, the way lowerTextFull lowers it.
size_t loweredLength(std::string_view ch) {
    if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) < 0x80) return 1;
    return lowerTextFull(ch).size();
}

}  // namespace

std::string snippetAround(std::string_view text, size_t loweredOffset, size_t hitLength, size_t maxChars) {
    if (text.empty() || maxChars == 0) return {};
    // Byte start of every character, and which characters the hit covers in lowered bytes.
    std::vector<size_t> starts;
    size_t hitFirst = SIZE_MAX, hitLast = SIZE_MAX;
    const size_t hitEnd = loweredOffset + std::max<size_t>(hitLength, 1);
    size_t lowered = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = charLength(text, i);
        size_t ln = loweredLength(text.substr(i, n));
        size_t index = starts.size();
        starts.push_back(i);
        if (hitFirst == SIZE_MAX && lowered + ln > loweredOffset) hitFirst = index;
        if (hitLast == SIZE_MAX && lowered + ln >= hitEnd) hitLast = index;
        lowered += ln;
        i += n;
    }
    const size_t count = starts.size();
    starts.push_back(text.size());
    // Lowering the whole text can differ from lowering letter by letter (a final sigma);
    // a hit the walk cannot place is shown from the start.
    if (hitFirst == SIZE_MAX) hitFirst = 0;
    if (hitLast == SIZE_MAX || hitLast < hitFirst) hitLast = hitFirst;

    const size_t hitChars = hitLast - hitFirst + 1;
    size_t first = hitFirst;
    if (hitChars < maxChars) first -= std::min(hitFirst, (maxChars - hitChars) / 3);
    size_t last = std::min(count, first + maxChars);
    // Near the end, the room left goes before the hit.
    if (last - first < maxChars) first = last > maxChars ? last - maxChars : 0;
    return std::string(text.substr(starts[first], starts[last] - starts[first]));
}

}  // namespace vesko
