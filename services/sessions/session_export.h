#pragma once
// A session as text for the user to keep: plain text, Markdown, JSON (the record itself),
// SRT and WebVTT subtitles. Speakers show by label (speakerLabel).
#include <string>

#include "core/result.h"
#include "services/sessions/session_record.h"

namespace vesko {

std::string exportText(const Session& s);
std::string exportMarkdown(const Session& s);
// The "## Transcript" part of the Markdown export: one paragraph per segment, the
// speaker's label in bold before it.
std::string markdownTranscript(const Session& s);
// Subtitles: one cue per segment, timed by its start and end, the speaker's label before
// the text.
std::string exportSRT(const Session& s);
std::string exportWebVTT(const Session& s);

// format: "json", "text", "markdown", "srt" or "vtt", by exact name.
Result<std::string> exportSession(const Session& s, const std::string& format);
// The file name "Save as..." offers: the title without path separators (else the id),
// with the format's extension.
std::string exportFileName(const Session& s, const std::string& format);

}  // namespace vesko
