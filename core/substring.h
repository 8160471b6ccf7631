#pragma once
// Substring test fast enough to scan every stored transcript on each keystroke of a search.
#include <string_view>

namespace vesko {

// Offset of the first occurrence of needle in haystack, or npos (bytes compared exactly;
// "" occurs at 0).
size_t findBytes(std::string_view haystack, std::string_view needle);

// Whether needle occurs in haystack.
inline bool containsBytes(std::string_view haystack, std::string_view needle) {
    return findBytes(haystack, needle) != std::string_view::npos;
}

}  // namespace vesko
