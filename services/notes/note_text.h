#pragma once
// A session as a Markdown note for a folder the user keeps: its file name, and its text
// (YAML front matter, the summary, the transcript).
#include <string>
#include <string_view>

#include "services/sessions/session_record.h"

namespace vesko {

// "<creation date YYYY-MM-DD> <title>", the title "Untitled" when empty, without what a
// file name cannot or should not hold: "/" and "\" become "-", control characters
// spaces, leading dots and spaces and trailing spaces go, and a long title is cut at a
// character boundary.
std::string noteBaseName(const Session& s);
// The n-th candidate file name for a base: "<base>.md", then "<base> (2).md", ...
std::string noteFileName(const std::string& base, int n);

// text as a YAML double-quoted scalar: backslash, quote, and every character YAML does
// not allow unescaped (C0 and C1 controls, DEL, line and paragraph separators) escaped.
std::string yamlQuoted(std::string_view text);

// Front matter (title, date, duration, tags, speakers, id), then the summary, then the
// transcript with speakers by label.
std::string noteText(const Session& s);

// A folder as the user typed it: a leading "~/" (or "~" alone) is the home directory.
std::string expandHome(const std::string& folder, const std::string& home);

}  // namespace vesko
