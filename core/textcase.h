#pragma once
// Unicode letter case for matching text the user typed against stored text.
#include <string>
#include <string_view>

namespace vesko {

// Full Unicode lower-case mapping (not just A-Z).
std::string lowerText(std::string_view s);

// Unicode case folding, for equality that ignores case (Straße equals STRASSE).
std::string foldCase(std::string_view s);

}  // namespace vesko
