#pragma once
// Containment test that guards archive extraction: target lies strictly inside base
// when the relative path from base to target (both cleaned lexically) is neither "."
// nor begins with "..". A name such as "..data" directly in base is therefore refused
// too, and base itself is not inside.
#include <string>

namespace vesko {

// Lexical cleaning: collapses "//", removes "." elements and resolves ".." against
// what precedes it. "" cleans to ".".
std::string cleanPath(const std::string& path);

bool isSubPath(const std::string& base, const std::string& target);

}  // namespace vesko
