// The note of a session: its file name, YAML quoting, and the text read back.
#include "services/notes/note_text.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace vesko;

namespace {

// The remaining fields keep their defaults; the empty-session test relies on that for a duration
// of 0 and empty tag and speaker lists.
Session titled(const std::string& title) {
    Session s;
    s.ID = "20250301-140509";
    s.Title = title;
    s.CreatedAt = *parseRFC3339("2025-03-01T23:30:00-05:00");  // the 2nd in UTC: the date is the local one
    return s;
}

// Undoes yamlQuoted for the escapes it writes; "" for text that is not one quoted scalar.
std::string unquote(const std::string& q) {
    // Bad input comes back as a message in angle brackets, so the comparison in the calling test
    // fails and shows why. The size check also stops a lone quote from passing as both the opening
    // and the closing one.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return "<not quoted: " + q + ">";
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        // An unescaped quote inside would end the scalar early for a YAML reader.
        if (q[i] == '"') return "<bare quote: " + q + ">";
        if (q[i] != '\\') {
            out += q[i];
            continue;
        }
        // Steps onto the letter after the backslash; the loop's own increment then moves past it.
        char e = q[++i];
        if (e == 'n') out += '\n';
        else if (e == 't') out += '\t';
        else if (e == 'r') out += '\r';
        else if (e == '"' || e == '\\') out += e;
        else if (e == 'N') out += "\xC2\x85";
        else if (e == 'L') out += "\xE2\x80\xA8";
        else if (e == 'P') out += "\xE2\x80\xA9";
        else if (e == 'x') {
            // Reads two hex digits as a code point, not as a byte. For \x9B, v is 0x9B and is
            // written as UTF-8: 0xC0 | 2 = 0xC2, then 0x80 | 0x1B = 0x9B. Values below 0x80, such
            // as \x07, stay one byte.
            unsigned v = std::stoul(q.substr(i + 1, 2), nullptr, 16);
            i += 2;
            if (v < 0x80) out += static_cast<char>(v);
            else out += static_cast<char>(0xC0 | (v >> 6)), out += static_cast<char>(0x80 | (v & 0x3F));
        } else return "<unknown escape>";
    }
    return out;
}

// The flat front matter noteText writes: "key: scalar" and "key:" followed by "  - item"
// lines, or "key: []". Scalars stay as written; list items are unquoted.
struct FrontMatter {
    std::map<std::string, std::string> scalars;
    std::map<std::string, std::vector<std::string>> lists;
    std::string body;
};

FrontMatter parseNote(const std::string& text) {
    FrontMatter fm;
    std::istringstream in(text);
    // listKey remembers the last key that had nothing after its colon; the item lines that follow
    // belong to it.
    std::string line, listKey;
    // EXPECT is used throughout this function, because the ASSERT macros cannot return from a
    // function that has a result.
    EXPECT_TRUE(std::getline(in, line) && line == "---") << text;
    while (std::getline(in, line) && line != "---") {
        if (line.starts_with("  - ")) {
            fm.lists[listKey].push_back(unquote(line.substr(4)));
            continue;
        }
        // The first colon ends the key, so a colon inside a value, as in a quoted title, stays in
        // the value.
        size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << line;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        // The bare fm.lists[key] creates an empty list, so a key without items still counts as
        // present.
        if (value.empty()) listKey = key, fm.lists[key];
        else if (value == " []") fm.lists[key];
        else fm.scalars[key] = value.substr(1);
    }
    // The loop also stops at the end of the text; line is then empty and this check reports the
    // missing closing mark.
    EXPECT_EQ(line, "---") << "front matter not closed";
    std::ostringstream rest;
    // Takes everything after the closing line unchanged, including the blank line in front of the
    // first heading.
    rest << in.rdbuf();
    fm.body = rest.str();
    return fm;
}

}  // namespace

TEST(NoteText, FileNames) {
    struct Case {
        const char* name;
        std::string title;
        std::string want;
    };
    // Slashes and backslashes turn into "-", inner control characters into spaces. Leading dots
    // and spaces and trailing spaces go, and a title with nothing left after that, such as "..",
    // gets the same name as an empty one.
    const Case cases[] = {
        {"plain", "Weekly sync", "2025-03-01 Weekly sync"},
        {"empty", "", "2025-03-01 Untitled"},
        {"separators", "a/b\\c", "2025-03-01 a-b-c"},
        {"controls", "line\none\ttab\x7f", "2025-03-01 line one tab"},
        {"leading dots and spaces", " ..hidden", "2025-03-01 hidden"},
        {"dots alone", "..", "2025-03-01 Untitled"},
        {"trailing spaces", "Plan \n", "2025-03-01 Plan"},
        {"unicode kept", "Überblick ✓", "2025-03-01 Überblick ✓"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(noteBaseName(titled(c.title)), c.want);
    }
    // Number 1 is the plain name; a suffix appears from 2 on.
    EXPECT_EQ(noteFileName("2025-03-01 Plan", 1), "2025-03-01 Plan.md");
    EXPECT_EQ(noteFileName("2025-03-01 Plan", 2), "2025-03-01 Plan (2).md");
    EXPECT_EQ(noteFileName("2025-03-01 Plan", 11), "2025-03-01 Plan (11).md");
}

TEST(NoteText, LongTitleIsCutBetweenCharacters) {
    std::string title;
    for (int i = 0; i < 150; ++i) title += "é";  // two bytes each
    // The leading x puts every é at an odd offset, so cutting the title after an even number of
    // bytes would split a character.
    std::string base = noteBaseName(titled("x" + title));
    // The date and its space take 11 bytes, which leaves at most 200 for the title. Whole
    // characters give 1 + 99 * 2 = 199 bytes, so 210 in all.
    EXPECT_LE(base.size(), 211u);
    EXPECT_GE(base.size(), 209u);
    std::string tail = base.substr(base.size() - 2);
    EXPECT_EQ(tail, "é") << "cut inside a character";
    // " (99).md" adds 8 bytes, so even 211 becomes 219, below the 255 bytes that common file
    // systems allow for a name.
    EXPECT_LE(noteFileName(base, 99).size(), 255u);
}

TEST(NoteText, YamlQuotingRoundTrips) {
    const std::string texts[] = {
        "plain",
        "",
        "say \"hi\" \\ there",
        "two\nlines\r\n\ttab",
        "bell\x07 nul\x01 del\x7f",
        "next\xC2\x85line sep\xE2\x80\xA8par\xE2\x80\xA9 c1\xC2\x9B",
        "key: value # not a comment",
        "ünïcode ✓",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        std::string q = yamlQuoted(t);
        // unsigned char matters: as a signed char, the bytes of "ü" would be negative and pass for
        // control characters.
        for (unsigned char c : q) EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control " << int(c);
        // This character and the next one are no ASCII controls, but YAML has its own escapes for
        // them, and they must not appear raw.
        EXPECT_EQ(q.find("\xC2\x85"), std::string::npos);
        EXPECT_EQ(q.find("\xE2\x80\xA8"), std::string::npos);
        EXPECT_EQ(unquote(q), t);
    }
}

TEST(NoteText, FrontMatterSummaryAndTranscript) {
    // Quotes and a colon in the title test the quoting and the split at the first colon together.
    Session s = titled("Budget \"Q3\": review");
    s.Summary = "We agreed.\n\n- ship it";
    // Written as whole seconds, rounded and not cut: 125.6 gives 126.
    s.Duration = 125.6;
    s.Tags = std::vector<std::string>{"finance", "team: core"};
    // The second speaker has no name, so the id takes its place in the list and in the transcript.
    s.Speakers = {{"speaker-0", "Ana"}, {"speaker-1", ""}};
    s.Segments = std::vector<TranscriptSegment>{{"Hello.", 0, 1, "speaker-0"}, {"Hi!", 1, 2, "speaker-1"},
                                                {"Aside.", 2, 3, ""}};
    FrontMatter fm = parseNote(noteText(s));
    EXPECT_EQ(unquote(fm.scalars["title"]), s.Title);
    EXPECT_EQ(*parseRFC3339(unquote(fm.scalars["date"])), s.CreatedAt);
    EXPECT_EQ(fm.scalars["duration"], "126");
    EXPECT_EQ(unquote(fm.scalars["id"]), "20250301-140509");
    EXPECT_EQ(fm.lists["tags"], (std::vector<std::string>{"finance", "team: core"}));
    EXPECT_EQ(fm.lists["speakers"], (std::vector<std::string>{"Ana", "speaker-1"}));
    // Four scalars (title, date, duration, id) and two lists (tags, speakers); an extra key in the
    // note would make the sum 7.
    EXPECT_EQ(fm.scalars.size() + fm.lists.size(), 6u);
    EXPECT_EQ(fm.body,
              "\n## Summary\n\nWe agreed.\n\n- ship it\n\n"
              "## Transcript\n\n**Ana**: Hello.\n\n**speaker-1**: Hi!\n\nAside.\n\n");
}

TEST(NoteText, EmptySessionAndSpeakersFromSegments) {
    Session empty = titled("");
    FrontMatter fm = parseNote(noteText(empty));
    EXPECT_EQ(unquote(fm.scalars["title"]), "");
    EXPECT_EQ(fm.scalars["duration"], "0");
    // at() throws when the key is missing, whereas [] would create an empty list and let the check
    // pass.
    EXPECT_TRUE(fm.lists.at("tags").empty());
    EXPECT_TRUE(fm.lists.at("speakers").empty());
    // Without a summary its heading is left out, but the transcript heading stays even with no
    // segments.
    EXPECT_EQ(fm.body, "\n## Transcript\n\n");

    // A file of an earlier version: no speaker list, names in the segments.
    Session older = titled("Old");
    // Each name is taken once, in the order of first appearance, so the second "Bo" adds nothing.
    older.Segments = std::vector<TranscriptSegment>{{"a", 0, 1, "Bo"}, {"b", 1, 2, "Cy"}, {"c", 2, 3, "Bo"}};
    EXPECT_EQ(parseNote(noteText(older)).lists["speakers"], (std::vector<std::string>{"Bo", "Cy"}));
}

TEST(NoteText, HomeExpansion) {
    // Only a "~" that stands alone or is followed by a slash at the very start is replaced;
    // "~other" and a "~" further in are left as they are.
    EXPECT_EQ(expandHome("~/Documents/Vesko notes", "/home/u"), "/home/u/Documents/Vesko notes");
    EXPECT_EQ(expandHome("~", "/home/u"), "/home/u");
    EXPECT_EQ(expandHome("/srv/notes", "/home/u"), "/srv/notes");
    EXPECT_EQ(expandHome("~other/notes", "/home/u"), "~other/notes");
    EXPECT_EQ(expandHome("notes/~/x", "/home/u"), "notes/~/x");
}
