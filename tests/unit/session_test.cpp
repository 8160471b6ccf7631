// Rules of the session store that need no particular disk state: search, tags, export
// (text, Markdown, JSON, SRT and WebVTT subtitles), the speaker merge, identifier checks.
#include "services/sessions/session.h"
#include "services/sessions/session_edits.h"
#include "services/sessions/session_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "core/fsutil.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Dereferences the parse result unchecked, so the text must be valid RFC 3339, including an offset
// or Z.
Timestamp t(const char* text) { return *parseRFC3339(text); }

// The order of the members matters: prefs is built from the path of dir and svc from prefs. They
// are destroyed in reverse, so the folder outlasts the service that uses it.
struct Store {
    TempDir dir;
    PreferencesService prefs{dir.path()};
    SessionService svc{prefs};

    // A session's folder, as a recording made it: a save needs its session to exist.
    void stored(const std::string& id) { std::filesystem::create_directories(dir.path() + "/sessions/" + id); }

    // Saves a session with the given fields; createdAt orders the list.
    void add(const std::string& id, const char* created, const std::string& title, const std::string& summary,
             std::vector<std::string> texts, std::optional<std::vector<std::string>> tags = std::nullopt) {
        Session s;
        s.ID = id;
        s.Title = title;
        s.Summary = summary;
        s.CreatedAt = t(created);
        s.Tags = std::move(tags);
        std::vector<TranscriptSegment> segs;
        // Each text becomes a segment over 0-1 without a speaker. The subtitle texts expected from
        // such sessions depend on that span.
        for (auto& x : texts) segs.push_back({x, 0, 1, ""});
        s.Segments = std::move(segs);
        // Each session lists this one speaker, whom no segment refers to. It lets the search test
        // show that "needle" finds nothing, and it is why the summary lines count one speaker.
        s.Speakers = {{"speaker-0", "Needle Person"}};
        stored(id);
        // A failed ASSERT leaves just this helper; the calling test runs on without the session.
        ASSERT_TRUE(svc.SaveSession(s));
    }
    // Flattens two layers: the call may fail, and a successful call may hold no list at all when
    // nothing matches. Both end as an empty vector, but a failure is also reported by the EXPECT.
    std::vector<std::string> ids(const std::string& query, const std::string& tag) {
        auto r = svc.ListSessions(query, tag);
        EXPECT_TRUE(r);
        std::vector<std::string> out;
        if (r && *r) {
            for (auto& s : **r) out.push_back(s->ID);
        }
        return out;
    }
    // The summaries arrive as ready JSON text, which items() decodes again. A text that does not
    // decode is printed with the failure, and the empty result lets the test go on.
    std::vector<SessionSummary> lines(const std::string& query, const std::string& tag) {
        auto r = svc.ListSessionSummaries(query, tag);
        EXPECT_TRUE(r);
        if (!r) return {};
        auto items = r->items();
        EXPECT_TRUE(items) << r->json;
        return items ? *items : std::vector<SessionSummary>{};
    }
    std::vector<std::string> summaryIds(const std::string& query, const std::string& tag) {
        std::vector<std::string> out;
        for (auto& l : lines(query, tag)) out.push_back(l.ID);
        return out;
    }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST(SessionSearch, QueryAndTagRules) {
    Store st;
    st.add("s1", "2025-03-01T10:00:00+01:00", "Standup", "We had a meeting about budgets", {"a", "b"}, {{"Work"}});
    st.add("s2", "2025-03-02T10:00:00+01:00", "Lunch", "", {"one", "two", "Meeting again"}, {{"work", "food"}});
    st.add("s3", "2025-03-03T08:30:00Z", "Straße und Ärger", "", {"ΣΑΣ"}, {{"STRASSE"}});
    // 23:30 at -10:00 is 09:30 UTC on March 1st, while 10:00 at +01:00 for s1 is 09:00 UTC.
    // Sorting by the written text would put s4 last.
    st.add("s4", "2025-02-28T23:30:00-10:00", "", "", {}, std::nullopt);  // after s1 in UTC
    // Started after the sessions are saved, so that the text checked at the end comes from the
    // list calls.
    LogCapture log;
    struct Case {
        const char* query;
        const char* tag;
        Ids want;
    };
    // Some rows depend on how the sessions were chosen. "budgetsa" would match if the summary of
    // s1, ending in "budgets", were joined to its first segment "a". "STRASSE" finds nothing
    // although s3 has it as a tag, so a text query does not look at tags. As a tag, "straße" does
    // find it, because tags are compared by case folding, where both become "strasse".
    const Case cases[] = {
        {"", "", {"s3", "s2", "s4", "s1"}},           // newest first by instant, not by text
        {"MEETING", "", {"s2", "s1"}},                // summary of one, third segment of the other
        {"standup", "", {"s1"}},                      // title
        {"needle", "", {}},                           // a speaker's label is not searched
        {"speaker-0", "", {}},
        {"ärger", "", {"s3"}},                        // full Unicode lower case
        {"STRASSE", "", {}},                          // lower-casing does not fold ß
        {"σας", "", {"s3"}},
        {"a meeting", "", {"s1"}},
        {"budgetsa", "", {}},                         // no match across two texts
        {"", "work", {"s2", "s1"}},                   // tags ignore case
        {"", "WORK", {"s2", "s1"}},
        {"", "wor", {}},                              // equality, not containment
        {"", "straße", {"s3"}},                       // case folding maps ß to ss
        {"meeting", "food", {"s2"}},                  // both tests must pass
        {"lunch", "Work", {"s2"}},
        {"nothing like it", "", {}},
    };
    for (const auto& c : cases) {
        // The full sessions and the summaries come from two separate calls, and one expected list
        // serves both, so they can't drift apart in filter or order.
        EXPECT_EQ(st.ids(c.query, c.tag), c.want) << "query=" << c.query << " tag=" << c.tag;
        // The list lines find the same sessions in the same order.
        EXPECT_EQ(st.summaryIds(c.query, c.tag), c.want) << "summaries: query=" << c.query << " tag=" << c.tag;
    }
    std::string text = log.text();
    // The query is logged as it was typed, not in the lower case used for matching.
    EXPECT_NE(text.find("[Session] ListSessions called: query=\"MEETING\" tag=\"\""), std::string::npos);
    EXPECT_NE(text.find("[Session] ListSessions: total sessions in memory: 4"), std::string::npos);
    // The first number counts the matches, the second the whole store: "MEETING" finds 2 of 4.
    EXPECT_NE(text.find("[Session] ListSessions: returning 2 sessions (filtered from 4 total)"), std::string::npos);
}

TEST(SessionSearch, NoMatchIsNullOnTheWire) {
    Store st;
    // Even the empty query on an empty store gives no list instead of an empty one. It is a
    // success all the same, encoded as null.
    auto empty = st.svc.ListSessions("", "");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
    EXPECT_EQ(codec::Codec<std::optional<SessionList>>::encode(*empty), Json(nullptr));
}

TEST(SessionSearch, AQueryHoldingNulStillMatchesWithinOneText) {
    Store st;
    // The explicit length is needed, as a string built from the literal alone would end at the
    // NUL. In s2 the title "a" and the summary "b" would match if the texts were joined with a NUL
    // between them, so s2 must stay out of the result.
    st.add("s1", "2025-03-01T10:00:00Z", std::string("a\0b", 3), "x", {});
    st.add("s2", "2025-03-01T11:00:00Z", "a", "b", {});
    st.add("s3", "2025-03-01T09:00:00Z", "", "", {"x", std::string("say a\0b now", 11)});
    EXPECT_EQ(st.ids(std::string("A\0B", 3), ""), (Ids{"s1", "s3"}));
    auto lines = st.lines(std::string("A\0B", 3), "");
    // Stops the test on a wrong count, since the next lines index both entries.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Snippet, "");  // the title
    EXPECT_EQ(lines[1].Snippet, std::string("say a\0b now", 11));
}

TEST(SessionSummaries, LinesCarryCountsTagsAndSnippetsOfSegmentHitsOnly) {
    Store st;
    // Long enough to be cut on both sides. The snippet holds 120 characters: the hit takes 8, a
    // third of the remaining 112 goes before it, rounded down to 37, and 75 follow. That is why it
    // begins at the blank before "spaces" and stops in the middle of "finished".
    const std::string longLine =
        "At the start of the call we went through the agenda and then, after a long detour about the office move "
        "and the parking spaces, we finally talked about the Deadline for the release and agreed to move it by one "
        "week because testing is not finished";
    // This session has the word in its summary and in a segment, so it shows which one decides.
    // The summary does, hence the empty snippet and the segment index -1.
    st.add("s1", "2025-03-01T10:00:00+01:00", "Standup", "Talked about the deadline", {"deadline again"}, {{"Work"}});
    st.add("s2", "2025-03-02T10:00:00+01:00", "Planning", "", {"nothing here", longLine, "deadline later"});
    st.add("s3", "2025-03-03T10:00:00+01:00", "", "", {"Größe: das ÄRGER-Problem"});
    using Line = std::tuple<std::string, std::string, int64_t>;  // id, snippet, segment hit
    struct Case {
        const char* query;
        std::vector<Line> want;
    };
    const Case cases[] = {
        // The summary decides before the segments; the first segment hit gives the text
        // and the segment's index.
        {"DEADLINE",
         {{"s2",
           " spaces, we finally talked about the Deadline for the release and agreed to move it by one week "
           "because testing is not f",
           1},
          {"s1", "", -1}}},
        {"standup", {{"s1", "", -1}}},
        {"nothing", {{"s2", "nothing here", 0}}},
        {"later", {{"s2", "deadline later", 2}}},
        {"ärger", {{"s3", "Größe: das ÄRGER-Problem", 0}}},
        {"", {{"s3", "", -1}, {"s2", "", -1}, {"s1", "", -1}}},
    };
    for (const auto& c : cases) {
        std::vector<Line> got;
        // The three fields are put in a tuple so that one comparison covers the order of the
        // lines, the snippet and the index.
        for (auto& l : st.lines(c.query, "")) got.emplace_back(l.ID, l.Snippet, l.HitSegment);
        EXPECT_EQ(got, c.want) << "query=" << c.query;
    }

    auto all = st.lines("", "");
    // The newest comes first, so all[1] is s2 and all[2] is s1.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].SegmentCount, 3);
    EXPECT_EQ(all[1].SpeakerCount, 1);
    EXPECT_EQ(all[1].Title, "Planning");
    EXPECT_EQ(all[2].Tags, (Ids{"Work"}));
    // The bytes on the wire: keys in order, tags as stored (Work keeps its case), absent
    // tags as [], text escaped as everywhere else.
    Session odd;
    // The values are picked for their encoding: quotes and a backslash, the bytes of U+2028, a
    // fraction of a second with an offset, and a duration that is no whole number.
    odd.ID = "s4";
    odd.Title = "Quote \" and \\ and \xE2\x80\xA8";
    odd.CreatedAt = t("2025-03-04T10:00:00.5+01:00");
    odd.Duration = 12.25;
    odd.Tags = std::vector<std::string>{"Work"};
    odd.Segments = std::vector<TranscriptSegment>{{"the \"Deadline\" moved", 0, 1, "speaker-0"}};
    odd.Speakers = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
    st.stored(odd.ID);
    ASSERT_TRUE(st.svc.SaveSession(odd));
    auto wire = st.svc.ListSessionSummaries("moved", "");
    ASSERT_TRUE(wire);
    // "moved" occurs in s4 alone, as the long line of s2 has "move", so the expected text is a
    // list of one. U+2028 must appear as an escape, and the time keeps its fraction and its
    // offset.
    EXPECT_EQ(wire->json,
              R"([{"id":"s4","title":"Quote \" and \\ and \u2028","createdAt":"2025-03-04T10:00:00.5+01:00",)"
              R"("duration":12.25,"tags":["Work"],"speakerCount":2,"segmentCount":1,"snippet":"the \"Deadline\" moved",)"
              R"("hitSegment":0}])");
    // Diarization changes the speakers and so the line, not only the record.
    ASSERT_TRUE(st.svc.UpdateDiarization("s3", {{"", 0, 1, "speaker-0"}},
                                         {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}}));
    // The count was 1 from the speaker that add puts in. It becomes 2 although the detection
    // assigns speaker-0 alone, so it is taken from the speaker list and not from the keys in the
    // segments.
    EXPECT_EQ(st.lines("ärger", "").at(0).SpeakerCount, 2);
    // The match is in the title, so there is no segment to point to: hitSegment is left out of the
    // JSON altogether, while the empty snippet is still written.
    wire = st.svc.ListSessionSummaries("planning", "");
    EXPECT_EQ(wire->json,
              R"([{"id":"s2","title":"Planning","createdAt":"2025-03-02T10:00:00+01:00","duration":0,"tags":[],)"
              R"("speakerCount":1,"segmentCount":3,"snippet":""}])");
}

TEST(SessionSummaries, NoMatchIsAnEmptyListOnTheWire) {
    Store st;
    auto none = st.svc.ListSessionSummaries("anything", "");
    ASSERT_TRUE(none);
    // Differs from ListSessions, which encodes the same situation as null: a reader of the
    // summaries gets a list in either case.
    EXPECT_EQ(encodeJson(codec::Codec<SessionSummaryList>::encode(*none), -1), "[]");
    LogCapture log;
    st.add("s1", "2025-03-01T10:00:00Z", "a", "", {});
    // One stored session that fits neither the query nor the tag separates "returning 0" from "1
    // total" in the log line checked below.
    ASSERT_TRUE(st.svc.ListSessionSummaries("zebra", "work"));
    std::string text = log.text();
    EXPECT_NE(text.find("[Session] ListSessionSummaries called: query=\"zebra\" tag=\"work\""), std::string::npos);
    EXPECT_NE(text.find("[Session] ListSessionSummaries: returning 0 sessions (filtered from 1 total)"), std::string::npos);
}

TEST(SessionTags, AllTagsLowerCasedOnceAndSorted) {
    Store st;
    auto none = st.svc.GetAllTags();
    ASSERT_TRUE(none);
    // A store without tags gives an empty list, encoded as [] and not as null.
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(codec::Codec<std::vector<std::string>>::encode(*none), Json::array());

    st.add("s1", "2025-03-01T10:00:00Z", "", "", {}, {{"Work", "zeta", "Äpfel"}});
    st.add("s2", "2025-03-02T10:00:00Z", "", "", {}, {{"work", "alpha"}});
    st.add("s3", "2025-03-03T10:00:00Z", "", "", {}, std::nullopt);
    // "Work" and "work" become one entry. "äpfel" comes after "zeta" because its first UTF-8 byte
    // is above that of any ASCII letter; a sort by language rules would place it near "alpha".
    EXPECT_EQ(*st.svc.GetAllTags(), (Ids{"alpha", "work", "zeta", "äpfel"}));
}

TEST(SessionExport, TextAndMarkdownLayouts) {
    Session empty;
    // The header shows hours and minutes in the session's own offset: 14:05, with the seconds and
    // their fraction cut off and not rounded up.
    empty.CreatedAt = t("2025-03-01T14:05:09.999+01:00");

    Session full;
    full.Title = "Plan";
    full.Summary = "Do it.";
    full.Tags = std::vector<std::string>{"a", "b"};
    full.CreatedAt = t("2025-03-01T23:59:59-08:00");  // already March 2nd in UTC
    full.Duration = 125.5;
    // The second segment has outer blanks, Markdown characters and no speaker. Both layouts must
    // give its text as it is, without trimming, escaping or a name in front.
    full.Segments = std::vector<TranscriptSegment>{{"Hello", 0, 1, "speaker-0"}, {"  raw *text*  ", 1, 2, ""}};
    full.Speakers = {{"speaker-0", "Anna"}};

    // Differs from empty in two ways. 124.5 seconds lies halfway and goes to the even 124, just as
    // 125.5 goes to 126. The tag list is present but has no entries, and must leave out the Tags
    // line like an absent one.
    Session even = empty;
    even.Duration = 124.5;
    even.Tags = std::vector<std::string>{};

    struct Case {
        const char* name;
        Session s;
        std::string text, markdown;
    };
    // The plain text has no date, duration or tags, so a session without title, summary and
    // segments exports as an empty string. The Markdown keeps its date line and the Transcript
    // heading even then.
    const Case cases[] = {
        {"nothing but a date", empty, "", "*2025-03-01 14:05* | Duration: 0s\n\n## Transcript\n\n"},
        {"every piece", full,
         "Plan\n\n[Anna] Hello\n  raw *text*  \n\n---\nSummary:\nDo it.\n",
         "# Plan\n\n*2025-03-01 23:59* | Duration: 126s\n\nTags: `a`, `b`\n\n## Transcript\n\n**Anna**: Hello\n\n"
         "  raw *text*  \n\n## Summary\n\nDo it.\n"},
        {"half rounds to even", even, "", "*2025-03-01 14:05* | Duration: 124s\n\n## Transcript\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exportText(c.s), c.text) << c.name;
        EXPECT_EQ(exportMarkdown(c.s), c.markdown) << c.name;
    }
}

TEST(SessionExport, FormatsByExactName) {
    Store st;
    st.add("s1", "2025-03-01T10:00:00Z", "Plan", "", {"Hello"});
    struct Case {
        const char* format;
        std::string want;
        std::string error;
    };
    // The JSON export is held against the stored file byte for byte, so it has to be the same
    // encoding and not just the same data.
    std::string file = *readFile(st.svc.sessionDir("s1") + "/session.json");
    const Case cases[] = {
        {"json", file, ""},
        {"text", "Plan\n\nHello\n", ""},
        {"markdown", "# Plan\n\n*2025-03-01 10:00* | Duration: 0s\n\n## Transcript\n\nHello\n\n", ""},
        {"srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n", ""},
        {"vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHello\n\n", ""},
        {"Markdown", "", "unsupported export format: Markdown"},
        {"SRT", "", "unsupported export format: SRT"},
        {"", "", "unsupported export format: "},
    };
    for (const auto& c : cases) {
        auto got = st.svc.ExportSession("s1", c.format);
        // An empty error in the row marks a format that must work. The names are matched exactly,
        // so "SRT" is refused where "srt" is accepted, and the refusal repeats the name as given.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.format;
            EXPECT_EQ(*got, c.want) << c.format;
        } else {
            ASSERT_FALSE(got) << c.format;
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
    // "nope" is a well-formed identifier with no session behind it. The message is the same as for
    // the malformed ones in the identifier test below.
    auto missing = st.svc.ExportSession("nope", "json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "session not found: nope");
}

// One cue per segment, numbered from 1 in SRT; times to the millisecond past an hour and
// past ten; a listed speaker shows its label, one the list lacks its key, none nothing.
TEST(SessionExport, SubtitleCues) {
    Session s;
    s.Speakers = {{"speaker-0", "Speaker 1"}, {"speaker-1", ""}};
    // Times are rounded to the nearest millisecond and then split: 59.9994 becomes 59,999, and
    // 60.0006 becomes 60001 ms, which carries into the minute as 00:01:00,001. A cue that ends
    // before it starts, 1.0 to 0.5, gets its start as its end, and the start of -0.2 is raised to
    // 0. The line break inside a text turns into a blank, because a cue is ended by an empty line.
    s.Segments = std::vector<TranscriptSegment>{
        {"Hello", 0, 1.5, "speaker-0"},
        {"no speaker", 59.9994, 60.0006, ""},
        {"Anna speaks", 3599.999, 3723.456, "Anna"},
        {"no label", 36000, 36001.25, "speaker-1"},
        {"a < b & c > d --> e", 1.0, 0.5, ""},
        {"two\nlines", -0.2, 0.25, ""},
    };
    EXPECT_EQ(exportSRT(s),
              "1\n00:00:00,000 --> 00:00:01,500\nSpeaker 1: Hello\n\n"
              "2\n00:00:59,999 --> 00:01:00,001\nno speaker\n\n"
              "3\n00:59:59,999 --> 01:02:03,456\nAnna: Anna speaks\n\n"
              "4\n10:00:00,000 --> 10:00:01,250\nspeaker-1: no label\n\n"
              "5\n00:00:01,000 --> 00:00:01,000\na < b & c > d --> e\n\n"
              "6\n00:00:00,000 --> 00:00:00,250\ntwo lines\n\n");
    // WebVTT differs in the header, the missing cue numbers and the dot before the milliseconds.
    // It also escapes &, < and >, so an arrow within the text can't be read as a timing line; the
    // SRT above leaves the same text alone.
    EXPECT_EQ(exportWebVTT(s),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:01.500\nSpeaker 1: Hello\n\n"
              "00:00:59.999 --> 00:01:00.001\nno speaker\n\n"
              "00:59:59.999 --> 01:02:03.456\nAnna: Anna speaks\n\n"
              "10:00:00.000 --> 10:00:01.250\nspeaker-1: no label\n\n"
              "00:00:01.000 --> 00:00:01.000\na &lt; b &amp; c &gt; d --&gt; e\n\n"
              "00:00:00.000 --> 00:00:00.250\ntwo lines\n\n");

    // Without a segment list there are no cues: SRT becomes an empty string, while WebVTT keeps
    // its header.
    Session none;
    EXPECT_EQ(exportSRT(none), "");
    EXPECT_EQ(exportWebVTT(none), "WEBVTT\n\n");
}

// Every format shows a speaker by the label its key has in the speaker list: a renamed
// speaker by the new name, a numbered one by "Speaker N", a key the list lacks as it is.
TEST(SessionExport, SpeakersShowByLabelInEveryFormat) {
    // The session is built by hand and not with add, which would give its segments no speakers.
    Store st;
    Session s;
    s.ID = "s1";
    s.CreatedAt = t("2025-03-01T10:00:00Z");
    s.Speakers = {{"speaker-0", "Alice"}, {"speaker-1", "Speaker 2"}};
    s.Segments = std::vector<TranscriptSegment>{
        {"Renamed.", 0, 1, "speaker-0"},
        {"Numbered.", 1, 2, "speaker-1"},
        {"Missing.", 2, 3, "speaker-2"},
        {"Nobody.", 3, 4, ""},
    };
    st.stored(s.ID);
    ASSERT_TRUE(st.svc.SaveSession(s));
    struct Case {
        const char* format;
        std::string want;
    };
    // Each layout marks a speaker in its own way: brackets in text, bold in Markdown, a prefix
    // with a colon in the subtitles. The last segment has no key and must show no mark at all, not
    // an empty one.
    const Case cases[] = {
        {"text", "[Alice] Renamed.\n[Speaker 2] Numbered.\n[speaker-2] Missing.\nNobody.\n"},
        {"markdown",
         "*2025-03-01 10:00* | Duration: 0s\n\n## Transcript\n\n**Alice**: Renamed.\n\n**Speaker 2**: Numbered.\n\n"
         "**speaker-2**: Missing.\n\nNobody.\n\n"},
        {"srt",
         "1\n00:00:00,000 --> 00:00:01,000\nAlice: Renamed.\n\n2\n00:00:01,000 --> 00:00:02,000\nSpeaker 2: Numbered.\n\n"
         "3\n00:00:02,000 --> 00:00:03,000\nspeaker-2: Missing.\n\n4\n00:00:03,000 --> 00:00:04,000\nNobody.\n\n"},
        {"vtt",
         "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nAlice: Renamed.\n\n00:00:01.000 --> 00:00:02.000\nSpeaker 2: "
         "Numbered.\n\n00:00:02.000 --> 00:00:03.000\nspeaker-2: Missing.\n\n00:00:03.000 --> 00:00:04.000\nNobody.\n\n"},
    };
    for (const auto& c : cases) {
        auto got = st.svc.ExportSession(s.ID, c.format);
        ASSERT_TRUE(got) << c.format;
        EXPECT_EQ(*got, c.want) << c.format;
    }
    // The record keeps the keys: the name lives in the speaker list alone.
    auto json = parseJson(*st.svc.ExportSession(s.ID, "json"));
    ASSERT_TRUE(json);
    // The segment still holds speaker-0 where the other formats print Alice, so a later rename has
    // one place to change.
    EXPECT_EQ((*json)["segments"][0]["speakerId"], "speaker-0");
    EXPECT_EQ((*json)["speakers"][0], Json::parse(R"({"id":"speaker-0","label":"Alice"})"));
}

namespace {
// Answers the save question with a fixed path (nullopt: the user cancels), and keeps
// what it was asked.
struct ScriptedChooser : shell::FileChooser {
    // Read at each question, so a test changes it between exports to play a different user.
    std::optional<std::string> answer;
    // Keeps the name offered by the latest save question. It is not cleared in between, so it has
    // to be checked before the next export asks again.
    std::string suggested;
    std::optional<std::string> chooseFileToOpen(const std::string&, const std::vector<shell::FileFilter>&) override {
        return answer;
    }
    std::optional<std::string> chooseFileToSave(const std::string&, const std::string& name) override {
        suggested = name;
        return answer;
    }
};
}  // namespace

// "Save as...": the chosen path gets the export; a cancel writes nothing; the offered
// name is the title made safe for one path element, with the format's extension.
TEST(SessionExport, SaveAsWritesTheChosenFile) {
    Store st;
    st.add("s1", "2025-03-01T10:00:00Z", "Plan/B", "", {"Hello"});
    // No chooser has been set yet, which must come back as an error and not as a cancel.
    auto none = st.svc.ExportSessionToFile("s1", "srt");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no file chooser available");

    ScriptedChooser chooser;
    // The service gets the address and calls back through it, so chooser must stay alive for the
    // exports below. Setting answer later needs no second call here.
    st.svc.setFileChooser(&chooser);
    chooser.answer = st.dir.path() + "/out.srt";
    auto saved = st.svc.ExportSessionToFile("s1", "srt");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, std::optional<std::string>(st.dir.path() + "/out.srt"));
    // The slash in "Plan/B" would split the name into a folder and a file, so it is replaced by a
    // dash.
    EXPECT_EQ(chooser.suggested, "Plan-B.srt");
    EXPECT_EQ(*readFile(st.dir.path() + "/out.srt"), "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");

    chooser.answer = std::nullopt;
    auto cancelled = st.svc.ExportSessionToFile("s1", "vtt");
    // A cancel is a success without a path. Callers have three outcomes to tell apart: an error,
    // nothing chosen, and the path written.
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->has_value());
    EXPECT_EQ(chooser.suggested, "Plan-B.vtt");

    // The folder does not exist, so the chosen path can't be opened for writing and the export
    // must report it.
    chooser.answer = st.dir.path() + "/missing-dir/out.vtt";
    auto unwritable = st.svc.ExportSessionToFile("s1", "vtt");
    ASSERT_FALSE(unwritable);
    // rfind from position 0 tests for a prefix. The rest of the message gives the cause and is
    // left open here.
    EXPECT_EQ(unwritable.error().text().rfind("failed to save export: ", 0), 0u) << unwritable.error().text();
    // The answer still points to the folder that does not exist, yet the error names the format,
    // so the format is refused before a write is tried.
    auto badFormat = st.svc.ExportSessionToFile("s1", "doc");
    ASSERT_FALSE(badFormat);
    EXPECT_EQ(badFormat.error().text(), "unsupported export format: doc");
}

TEST(SessionDiarization, LongestPositiveOverlapWins) {
    using Segs = std::vector<TranscriptSegment>;
    struct Case {
        const char* name;
        Segs given;
        std::vector<std::string> want;  // speaker of stored segments 2.0-5.0 and 7.0-8.0
    };
    // For the stored 2.0-5.0 the first row gives A one second, 2.0 to 3.0, and B two and a half,
    // 2.5 to 5.0, so B wins; 7.0-8.0 meets neither and keeps "old". With one second each, the
    // earlier entry wins, so a later one must be strictly longer to replace it. The empty label
    // takes part in the contest: over 0.0-10.0 it covers all 3 seconds and beats A with 1, and the
    // old label then stays.
    const Case cases[] = {
        {"longer overlap wins", {{"", 1.0, 3.0, "A"}, {"", 2.5, 6.0, "B"}}, {"B", "old"}},
        {"first of equal overlaps wins", {{"", 2.0, 3.0, "A"}, {"", 4.0, 5.0, "B"}}, {"A", "old"}},
        {"touching is no overlap", {{"", 5.0, 7.0, "A"}, {"", 8.0, 9.0, "B"}}, {"old", "old"}},
        {"an empty label keeps the old one", {{"", 0.0, 10.0, ""}}, {"old", "old"}},
        {"empty label wins the overlap and still keeps", {{"", 0.0, 10.0, ""}, {"", 2.0, 3.0, "A"}}, {"old", "old"}},
        {"nothing given", {}, {"old", "old"}},
        {"containing segment", {{"", 0.0, 100.0, "C"}}, {"C", "C"}},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because the merge writes the labels into this list.
        Segs stored = {{"x", 2.0, 5.0, "old"}, {"y", 7.0, 8.0, "old"}};
        mergeSpeakerLabels(stored, c.given);
        EXPECT_EQ(stored[0].SpeakerID, c.want[0]) << c.name;
        EXPECT_EQ(stored[1].SpeakerID, c.want[1]) << c.name;
        // The given segments have empty texts and other times; neither may reach the stored ones.
        EXPECT_EQ(stored[0].Text, "x");
        EXPECT_EQ(stored[1].StartTime, 7.0);
    }
}

TEST(SessionIds, NonElementIdentifiersAreRefusedAndTouchNothing) {
    Store st;
    // The two files stand where a path made from a bad identifier could lead: one inside the
    // sessions folder and one beside it, which ".." would reach.
    writeText(st.dir.path() + "/sessions/keep/session.json", "{}");
    writeText(st.dir.path() + "/precious", "x");
    // Counts regular files in the whole tree, so one that is created or deleted anywhere below the
    // folder changes the number.
    auto countFiles = [&] {
        size_t n = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(st.dir.path())) n += e.is_regular_file();
        return n;
    };
    size_t before = countFiles();
    // The list covers the empty name, the two dot names, separators in relative and absolute form,
    // and a NUL in the middle. The last needs its explicit length, or it would shrink to the valid
    // name "a".
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../sessions", "a/b", "/etc", std::string("a\0b", 3)}) {
        // The refusal carries the identifier unchanged, with the NUL as well, and is the same for
        // each call below, whether it reads, writes or deletes.
        std::string want = "session not found: " + id;
        Session s;
        s.ID = id;
        EXPECT_EQ(st.svc.GetSession(id).error().text(), want);
        EXPECT_EQ(st.svc.SaveSession(s).error().text(), want);
        EXPECT_EQ(st.svc.UpdateDiarization(id, {}, {}).error().text(), want);
        EXPECT_EQ(st.svc.ApplyGeneration(id, {"title", {}, {}}).error().text(), want);
        EXPECT_EQ(st.svc.RenameSpeaker(id, "speaker-0", "Ann").error().text(), want);
        EXPECT_EQ(st.svc.UpdateSegmentText(id, 0, "text").error().text(), want);
        EXPECT_EQ(st.svc.SetSegmentSpeaker(id, 0, "speaker-0").error().text(), want);
        EXPECT_EQ(st.svc.AddSpeaker(id, "Ann").error().text(), want);
        EXPECT_EQ(st.svc.SetSegmentNewSpeaker(id, 0, "Ann").error().text(), want);
        EXPECT_EQ(st.svc.DeleteSession(id).error().text(), want);
        EXPECT_EQ(st.svc.LoadSessionAudio(id).error().text(), want);
        EXPECT_EQ(st.svc.ExportSession(id, "json").error().text(), want);
        EXPECT_EQ(st.svc.GetSessionAudioPath(id).error().text(), want);
    }
    // An equal count alone would miss one file deleted and another created, so the two files are
    // also looked up by name.
    EXPECT_EQ(countFiles(), before);
    EXPECT_TRUE(fileExists(st.dir.path() + "/sessions/keep/session.json"));
    EXPECT_TRUE(fileExists(st.dir.path() + "/precious"));
    // The counterpart with a valid name: the path is returned although no audio file was ever put
    // there, so a caller can't take it as proof that the file exists.
    EXPECT_EQ(*st.svc.GetSessionAudioPath("keep"), st.dir.path() + "/sessions/keep/audio.wav");
}
