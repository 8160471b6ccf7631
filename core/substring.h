#pragma once
// Substring test fast enough to scan every stored transcript on each keystroke of a search.
#include <string_view>

namespace vesko {

// Whether needle occurs in haystack (bytes compared exactly; "" occurs everywhere).
bool containsBytes(std::string_view haystack, std::string_view needle);

}  // namespace vesko
