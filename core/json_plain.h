#pragma once
// Runs of bytes that JSON strings carry as they are (printable ASCII other than the quote
// and the backslash): the writer copies them at once and the bridge's reader takes them in
// one append, so a reply or a call of megabytes of text costs little more than a copy.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesko {

inline bool plainJsonByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Where the run of plain bytes starting at p ends (end when it runs to the end).
inline const char* plainJsonRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, controls and every byte from 0x80 up are below the space.
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                    _mm_cmplt_epi8(v, space));
        if (int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && plainJsonByte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace vesko
