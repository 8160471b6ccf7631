#pragma once
// The piece of a transcript line that the sessions list shows under a search hit.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesko {

constexpr size_t kSnippetChars = 120;

// At most maxChars characters of text around a hit, the hit as early as leaves some
// text before it. The hit is given where search found it: a byte offset and length in
// lowerTextFull(text), whose byte lengths may differ from text's own (İ lowers to two
// characters).
std::string snippetAround(std::string_view text, size_t loweredOffset, size_t loweredLength,
                          size_t maxChars = kSnippetChars);

}  // namespace vesko
