#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 text.
#include <string>
#include <string_view>

namespace vesko {

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t c);

// Removes white space at both ends; invalid bytes count as text.
std::string trimSpace(std::string_view s);

// Simple Unicode lower-case mapping per character; an invalid byte becomes U+FFFD.
std::string toLowerUnicode(std::string_view s);

}  // namespace vesko
