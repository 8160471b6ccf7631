/*
 * Turns a session into a Markdown note: a file name built from its date and title, and a text of
 * YAML front matter, summary and transcript. The functions touch no files and keep no state;
 * NotesWriter picks a free name, expands the folder and writes the text. The file name gets a
 * cleaned title, while the front matter holds the title as it is, quoted.
 */
#include "services/notes/note_text.h"

#include <cmath>

#include "core/rfc3339.h"
#include "core/strings.h"
#include "services/sessions/session_export.h"
#include "services/sessions/session_speakers.h"

namespace vesko {
namespace {

// Leaves room for the date, a " (NN)" and ".md" within the usual 255-byte name limit.
constexpr size_t kMaxTitleBytes = 200;

// Separators are replaced before the leading dots go: "../a/b" becomes "..-a-b" and then "-a-b". A
// title of only dots and spaces gives "", which noteBaseName replaces. The bytes are read as
// unsigned so that UTF-8 bytes from 0x80 up do not count as control characters.
std::string cleanTitle(const std::string& title) {
    std::string out;
    out.reserve(title.size());
    for (unsigned char c : title) {
        if (c == '/' || c == '\\') out += '-';
        else if (c < 0x20 || c == 0x7f) out += ' ';
        else out += static_cast<char>(c);
    }
    size_t start = out.find_first_not_of(". ");
    if (start == std::string::npos) return "";
    out.erase(0, start);
    if (out.size() > kMaxTitleBytes) {
        size_t cut = kMaxTitleBytes;
        // Back up over continuation bytes so a character is never split.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // Runs after the cut, which may itself leave a space at the end.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

// Zero padding makes the names sort by date.
std::string creationDate(const Session& s) {
    CivilTime c = wallClock(s.CreatedAt);
    return strf("%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
}

// An empty list is written as [] because a YAML key with nothing after it reads as null.
void appendList(std::string& out, const char* key, const std::vector<std::string>& items) {
    out += key;
    if (items.empty()) {
        out += ": []\n";
        return;
    }
    out += ":\n";
    for (const auto& item : items) out += "  - " + yamlQuoted(item) + "\n";
}

// The speakers' labels in list order, or, for a session without a list, the keys its
// segments hold in order of appearance.
std::vector<std::string> speakerNames(const Session& s) {
    std::vector<std::string> names;
    // Compares labels, not keys, so two speakers with the same label are listed once.
    auto add = [&](const std::string& key) {
        const std::string& label = speakerLabel(s, key);
        if (label.empty()) return;
        for (const auto& n : names)
            if (n == label) return;
        names.push_back(label);
    };
    for (const auto& sp : s.Speakers) add(sp.ID);
    if (s.Speakers.empty() && s.Segments) {
        for (const auto& seg : *s.Segments) add(seg.SpeakerID);
    }
    return names;
}

}  // namespace

// With a four-digit year the date and space take 11 bytes, so the base has at most 211 and
// "<base>.md" 214.
std::string noteBaseName(const Session& s) {
    std::string title = cleanTitle(s.Title);
    return creationDate(s) + " " + (title.empty() ? "Untitled" : title);
}

// NotesWriter counts n up from 1 until a name is free; 1 gives the plain name.
std::string noteFileName(const std::string& base, int n) {
    return n <= 1 ? base + ".md" : strf("%s (%d).md", base.c_str(), n);
}

std::string yamlQuoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Lets the branches below match characters of several bytes. U+0080 to U+009F are encoded
        // as C2 and a second byte equal to the code point, so C2 9B becomes \x9b. Such branches
        // advance i past the extra bytes, and the loop steps over the first.
        std::string_view rest = text.substr(i);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += strf("\\x%02x", c);
        else if (rest.starts_with("\xC2\x85")) out += "\\N", ++i;
        else if (c == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) >= 0x80 &&
                 static_cast<unsigned char>(rest[1]) <= 0x9f)
            out += strf("\\x%02x", static_cast<unsigned char>(rest[1])), ++i;
        else if (rest.starts_with("\xE2\x80\xA8")) out += "\\L", i += 2;
        else if (rest.starts_with("\xE2\x80\xA9")) out += "\\P", i += 2;
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string noteText(const Session& s) {
    std::string out = "---\n";
    out += "title: " + yamlQuoted(s.Title) + "\n";
    out += "date: " + yamlQuoted(formatRFC3339(s.CreatedAt)) + "\n";
    // NaN, infinite and negative durations become 0. Rounding first takes 2.5 to 3, where %.0f
    // alone would normally print 2.
    double seconds = std::isfinite(s.Duration) && s.Duration > 0 ? std::round(s.Duration) : 0;
    out += strf("duration: %.0f\n", seconds);
    appendList(out, "tags", s.Tags ? *s.Tags : std::vector<std::string>{});
    appendList(out, "speakers", speakerNames(s));
    out += "id: " + yamlQuoted(s.ID) + "\n";
    out += "---\n\n";
    if (!s.Summary.empty()) out += "## Summary\n\n" + s.Summary + "\n\n";
    out += markdownTranscript(s);
    return out;
}

// Only the user's own "~" is expanded: with home "/home/u", "~/Notes" gives "/home/u/Notes", while
// "~bob/x" comes back unchanged and NotesWriter then refuses it as not absolute. NotesWriter also
// checks for an empty home before calling this.
std::string expandHome(const std::string& folder, const std::string& home) {
    if (folder == "~") return home;
    if (folder.starts_with("~/")) return home + folder.substr(1);
    return folder;
}

}  // namespace vesko
