#include "services/sessions/session_snippet.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "core/unicode_text.h"

namespace vesko {
namespace {

// Byte length in text of the character at i, and the character; 1 and nothing for a byte
// that is not valid UTF-8.
size_t charAt(std::string_view text, size_t i, gunichar& ch) {
    auto c = static_cast<unsigned char>(text[i]);
    ch = c;
    if (c < 0x80) return 1;
    ch = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) return 1;
    return static_cast<size_t>(g_utf8_skip[c]);
}

// A search that hits most sessions makes a snippet for each, a walk over thousands of
// characters per keystroke; lowering them one by one through GLib would dominate it.
// The lowered lengths of the Basic Multilingual Plane are kept as they are found
// (0: not yet). Calls run on several threads; a length is the same whoever finds it.
std::array<std::atomic<uint8_t>, 0x10000> gLoweredLengths{};

// How many bytes the character takes once lowered, the way lowerTextFull lowers it.
size_t loweredLength(std::string_view bytes, gunichar ch) {
    if (bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) < 0x80) return 1;
    if (bytes.size() == 1) return lowerTextFull(bytes).size();  // an invalid byte: U+FFFD
    if (ch < gLoweredLengths.size()) {
        auto& known = gLoweredLengths[ch];
        if (uint8_t n = known.load(std::memory_order_relaxed)) return n;
        size_t n = lowerTextFull(bytes).size();
        if (n < 256) known.store(static_cast<uint8_t>(n), std::memory_order_relaxed);
        return n;
    }
    return lowerTextFull(bytes).size();
}

}  // namespace

std::string snippetAround(std::string_view text, size_t loweredOffset, size_t hitLength, size_t maxChars) {
    if (text.empty() || maxChars == 0) return {};
    // Never more characters than bytes: a short line is its own snippet.
    if (text.size() <= maxChars) return std::string(text);
    // Byte start of every character walked, and which characters the hit covers in
    // lowered bytes. The walk ends once the window after the hit is complete.
    std::vector<size_t> starts;
    starts.reserve(std::min(text.size(), loweredOffset + hitLength + maxChars) + 1);
    size_t hitFirst = SIZE_MAX, hitLast = SIZE_MAX;
    const size_t hitEnd = loweredOffset + std::max<size_t>(hitLength, 1);
    size_t lowered = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (hitLast != SIZE_MAX && starts.size() >= hitFirst + maxChars) break;
        gunichar ch;
        size_t n = charAt(text, i, ch);
        size_t ln = loweredLength(text.substr(i, n), ch);
        size_t index = starts.size();
        starts.push_back(i);
        if (hitFirst == SIZE_MAX && lowered + ln > loweredOffset) hitFirst = index;
        if (hitLast == SIZE_MAX && lowered + ln >= hitEnd) hitLast = index;
        lowered += ln;
        i += n;
    }
    const size_t count = starts.size();
    starts.push_back(i);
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
