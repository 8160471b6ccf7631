#pragma once
// Containment test for archive extraction: true when target, after lexical cleaning,
// is base itself or lies inside it.
#include <string>

namespace vesko {

// Lexical cleaning: collapses "//", removes "." elements and resolves ".." against
// what precedes it. "" cleans to ".".
std::string cleanPath(const std::string& path);

bool isSubPath(const std::string& base, const std::string& target);

}  // namespace vesko
