#pragma once
// Unicode-aware trimming, letter case and decoding of UTF-8 text. Invalid bytes never
// fail: each becomes U+FFFD where text is mapped.
#include <string>
#include <string_view>

namespace vesko {

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t c);

// Removes white space at both ends; invalid bytes count as text.
std::string trimSpace(std::string_view s);

// Lower-casing of text people wrote or said; protocol words use asciiLower.
// Simple Unicode mapping, one character at a time (not just A-Z); an invalid byte
// becomes U+FFFD. For tags and the hallucination filter.
std::string lowerText(std::string_view s);
// The full Unicode mapping, context included (a final capital sigma becomes final
// sigma), for search. NULs are kept; invalid bytes become U+FFFD.
std::string lowerTextFull(std::string_view s);

// Unicode case folding, for equality that ignores case (Straße equals STRASSE).
std::string foldCase(std::string_view s);

// The code points of s; an invalid byte becomes U+FFFD.
std::u32string codePoints(std::string_view s);

}  // namespace vesko
