/*
 * Renders one session as JSON, plain text, Markdown, SRT or WebVTT and suggests a file name for
 * the result. exportSession picks the renderer by format name and turns unknown names into an
 * error. Both subtitle formats go through forEachCue, which prepares the text, speaker prefix and
 * times of each segment, leaving the renderers to add their own layout and escaping.
 */
#include "services/sessions/session_export.h"

#include <algorithm>
#include <cmath>

#include "core/rfc3339.h"
#include "core/strings.h"
#include "services/sessions/session_speakers.h"

namespace vesko {
namespace {

// An unknown format yields no extension rather than an error; ExportSessionToFile has already
// failed in exportSession by then.
const char* exportExtension(const std::string& format) {
    if (format == "json") return ".json";
    if (format == "text") return ".txt";
    if (format == "markdown") return ".md";
    if (format == "srt") return ".srt";
    if (format == "vtt") return ".vtt";
    return "";
}

// Milliseconds from seconds, never before the start; sep is "," for SRT and "." for WebVTT.
std::string cueTime(double seconds, char sep) {
    // Rounded to whole milliseconds before splitting, so a carry reaches the larger units: 59.9996
    // becomes 60000 and prints 00:01:00,000 for SRT, while 3725.5 prints 01:02:05,500.
    long long ms = seconds > 0 ? std::llround(seconds * 1000) : 0;
    return strf("%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep, ms % 1000);
}

// A cue ends at its first empty line, so a text keeps to one line.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// WebVTT cue text is markup: these three would start a tag, an entity or a timing.
std::string escapeVTT(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A single pass over the input, so the ampersand of an inserted entity is not escaped again.
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

template <class Cue>
void forEachCue(const Session& s, Cue cue) {
    if (!s.Segments) return;
    size_t n = 0;
    for (const auto& seg : *s.Segments) {
        std::string text = oneLine(seg.Text);
        // A speaker's label can contain line breaks as well, so it is flattened like the text.
        if (!seg.SpeakerID.empty()) text = oneLine(speakerLabel(s, seg.SpeakerID)) + ": " + text;
        // Numbers start at 1. A segment that ends before it starts gets a zero-length cue: 5 to 4
        // becomes 5 to 5.
        cue(++n, seg.StartTime, std::max(seg.StartTime, seg.EndTime), text);
    }
}

}  // namespace

std::string exportText(const Session& s) {
    std::string out;
    if (!s.Title.empty()) out += s.Title + "\n\n";
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            if (!seg.SpeakerID.empty()) out += "[" + speakerLabel(s, seg.SpeakerID) + "] ";
            out += seg.Text + "\n";
        }
    }
    if (!s.Summary.empty()) out += "\n---\nSummary:\n" + s.Summary + "\n";
    return out;
}

std::string exportMarkdown(const Session& s) {
    std::string out;
    if (!s.Title.empty()) out += "# " + s.Title + "\n\n";
    CivilTime c = wallClock(s.CreatedAt);
    // %.0f rounds a value exactly halfway to the even neighbour.
    out += strf("*%04lld-%02d-%02d %02d:%02d* | Duration: %.0fs\n\n", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, s.Duration);
    if (s.Tags && !s.Tags->empty()) {
        out += "Tags: ";
        for (size_t i = 0; i < s.Tags->size(); ++i) {
            if (i) out += ", ";
            out += "`" + (*s.Tags)[i] + "`";
        }
        out += "\n\n";
    }
    out += markdownTranscript(s);
    if (!s.Summary.empty()) out += "## Summary\n\n" + s.Summary + "\n";
    return out;
}

std::string markdownTranscript(const Session& s) {
    std::string out = "## Transcript\n\n";
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            if (!seg.SpeakerID.empty()) out += "**" + speakerLabel(s, seg.SpeakerID) + "**: ";
            out += seg.Text + "\n\n";
        }
    }
    return out;
}

std::string exportSRT(const Session& s) {
    std::string out;
    forEachCue(s, [&](size_t n, double start, double end, const std::string& text) {
        out += strf("%zu\n", n) + cueTime(start, ',') + " --> " + cueTime(end, ',') + "\n" + text + "\n\n";
    });
    return out;
}

std::string exportWebVTT(const Session& s) {
    std::string out = "WEBVTT\n\n";
    // The number is ignored, as cue identifiers are optional in WebVTT.
    forEachCue(s, [&](size_t, double start, double end, const std::string& text) {
        out += cueTime(start, '.') + " --> " + cueTime(end, '.') + "\n" + escapeVTT(text) + "\n\n";
    });
    return out;
}

Result<std::string> exportSession(const Session& s, const std::string& format) {
    if (format == "json") return encodeSession(s);
    if (format == "text") return exportText(s);
    if (format == "markdown") return exportMarkdown(s);
    if (format == "srt") return exportSRT(s);
    if (format == "vtt") return exportWebVTT(s);
    return fail("unsupported export format: " + format);
}

std::string exportFileName(const Session& s, const std::string& format) {
    std::string name;
    // Keeps a title from adding folder levels to the suggested name: "Q1/Q2" becomes "Q1-Q2".
    for (char c : s.Title) name += (c == '/' || c == '\\' || c == '\0') ? '-' : c;
    // A title that is empty or a dot name standing for a folder gives way to the session's id.
    if (name.empty() || name == "." || name == "..") name = s.ID;
    return name + exportExtension(format);
}

}  // namespace vesko
