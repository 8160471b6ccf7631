#pragma once
// printf-style formatting (g++ 12 has no <format>) and small text helpers.
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace vesko {

std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap);

// Go's %q: a double-quoted string with escapes.
std::string quote(std::string_view s);

// An identifier that becomes one path element: not "", ".", "..", no "/".
bool isPathElement(std::string_view id);

// Go's %v of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& items);

std::string errnoText(int err);

// A-Z to a-z and nothing else, whatever the locale: for protocol words (header names,
// hex digits, device names), never for text people wrote (lowerText).
std::string asciiLower(std::string s);

}  // namespace vesko
