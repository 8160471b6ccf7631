/*
 * Finds the first occurrence of one byte string in another. Empty, oversized and one-byte needles
 * are settled first; longer ones go through a block scan where SSE2 is available, and memmem
 * covers the start positions left over.
 */
#include "core/substring.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vesko {

// 16 positions at a time: a position is a candidate when both the needle's first and last
// bytes are there, and only candidates are compared in full.
size_t findBytes(std::string_view hay, std::string_view needle) {
    const size_t k = needle.size();
    if (k == 0) return 0;
    if (k > hay.size()) return std::string_view::npos;
    if (k == 1) {
        const void* at = std::memchr(hay.data(), needle[0], hay.size());
        return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
    }
    size_t i = 0;
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[k - 1]);
    // The load at i + k - 1 also reads 16 bytes, so it must fit: with k = 3 and 20 bytes, only i =
    // 0 qualifies.
    for (; i + k - 1 + 16 <= hay.size(); i += 16) {
        const __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
        const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + k - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, bf), _mm_cmpeq_epi8(last, bl))));
        while (mask) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(hay.data() + at + 1, needle.data() + 1, k - 2) == 0) return at;
            // Clears the lowest set bit, so candidates are tried in ascending order and the first
            // match is the earliest.
            mask &= mask - 1;
        }
    }
#endif
    const void* at = memmem(hay.data() + i, hay.size() - i, needle.data(), k);
    return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

}  // namespace vesko
