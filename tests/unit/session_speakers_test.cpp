// Speakers and the store's edits: segments keep a speaker's id and the list gives its
// label; files of the earlier rule (a rename wrote the name into the segments) read back
// with ids; renames and generations change only their own fields.
#include <gtest/gtest.h>

#include <functional>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/sessions/session.h"
#include "services/sessions/session_edits.h"
#include "services/sessions/session_speakers.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

using Keys = std::vector<std::string>;
using Speakers = std::vector<Speaker>;

// Segment i gets the text "t" plus i, the span from i to i + 1 and keys[i] as its speaker, so
// {"speaker-0", "Alice"} gives t0 over 0-1 and t1 over 1-2. Later tables spell out those values,
// so a change here breaks them. The segment list is set even when keys is empty, which differs
// from a default Session, where it is absent.
Session withKeys(const Keys& keys, Speakers speakers) {
    Session s;
    std::vector<TranscriptSegment> segs;
    for (size_t i = 0; i < keys.size(); ++i) segs.push_back({"t" + std::to_string(i), double(i), double(i + 1), keys[i]});
    s.Segments = std::move(segs);
    s.Speakers = std::move(speakers);
    return s;
}

// Dereferences the optional segment list unchecked, so the session must have one. Sessions from
// withKeys do, even those built without keys.
Keys keysOf(const Session& s) {
    Keys out;
    for (const auto& seg : *s.Segments) out.push_back(seg.SpeakerID);
    return out;
}

}  // namespace

// A segment key is rewritten when it is no listed id and exactly one speaker bears it as a label.
// With two speakers called Bob nothing tells whose line it was, so the name stays in the segment
// instead of going to the wrong voice.
TEST(SessionSpeakers, OlderFilesGetIdsBackOnlyWhereTheNameIsUnambiguous) {
    const Speakers renamed = {{"speaker-0", "Alice"}, {"speaker-1", "Speaker 2"}};
    struct Case {
        const char* name;
        Keys keys;
        Speakers speakers;
        Keys want;
    };
    const Case cases[] = {
        {"a renamed speaker's segments", {"Alice", "speaker-1", "Alice"}, renamed, {"speaker-0", "speaker-1", "speaker-0"}},
        {"already ids", {"speaker-0", "speaker-1"}, renamed, {"speaker-0", "speaker-1"}},
        {"a label two speakers share", {"Bob", "Bob"}, {{"speaker-0", "Bob"}, {"speaker-1", "Bob"}}, {"Bob", "Bob"}},
        // speaker-1 is an id, whatever speaker-0 is called.
        {"a key that is an id and a label", {"speaker-1"}, {{"speaker-0", "speaker-1"}, {"speaker-1", "Two"}},
         {"speaker-1"}},
        {"a label of an id itself", {"speaker-0"}, {{"speaker-0", "speaker-0"}}, {"speaker-0"}},
        {"no speaker", {"", "Alice"}, renamed, {"", "speaker-0"}},
        {"a name the list lacks", {"Carol"}, renamed, {"Carol"}},
        {"no list", {"Alice"}, {}, {"Alice"}},
        {"an empty label names nobody", {"x"}, {{"speaker-0", ""}}, {"x"}},
    };
    for (const auto& c : cases) {
        Session s = withKeys(c.keys, c.speakers);
        bool changed = restoreSpeakerIDs(s);
        EXPECT_EQ(keysOf(s), c.want) << c.name;
        // The expected return value is derived from the row: true exactly where want differs from
        // keys. "Already ids" must therefore report false, although its keys were looked at.
        EXPECT_EQ(changed, c.want != c.keys) << c.name;
        // The speaker list is input to the restoring and must come out equal, empty labels
        // included.
        EXPECT_EQ(s.Speakers, c.speakers) << c.name;
    }
    // A default Session has no segment list at all, which must count as nothing to restore.
    Session none;
    EXPECT_FALSE(restoreSpeakerIDs(none));
}

TEST(SessionSpeakers, LabelsAndWhomAKeyNames) {
    // The four speakers cover a plain label, an empty one and one label shared by two ids. No
    // segments are needed, because both lookups are answered from the list.
    Session s = withKeys({}, {{"speaker-0", "Alice"}, {"speaker-1", ""}, {"speaker-2", "Bob"}, {"speaker-3", "Bob"}});
    // The lookup goes from id to label and falls back to the key itself, so the result is empty
    // just for the empty key. "speaker-1" has an empty label and shows its id; "Alice" is a label
    // and no id, and comes back unchanged.
    const std::pair<const char*, const char*> labels[] = {
        {"speaker-0", "Alice"}, {"speaker-1", "speaker-1"}, {"speaker-9", "speaker-9"}, {"Alice", "Alice"}, {"", ""},
    };
    for (auto [key, want] : labels) EXPECT_EQ(speakerLabel(s, key), want) << key;

    // The way back accepts an id or a label and may name several speakers, given in list order:
    // "Bob" yields speaker-2 and speaker-3. Unlike speakerLabel it has no fallback, so the
    // unlisted "speaker-9" yields an empty list.
    const std::pair<const char*, Keys> named[] = {
        {"speaker-0", {"speaker-0"}},
        {"Alice", {"speaker-0"}},
        {"Bob", {"speaker-2", "speaker-3"}},
        {"speaker-1", {"speaker-1"}},
        {"speaker-9", {}},
        {"", {}},  // not the speaker with the empty label
    };
    for (const auto& [key, want] : named) EXPECT_EQ(speakerIDsNamed(s, key), want) << key;
}

TEST(SessionEdits, ARenameChangesLabelsAndNeverSegments) {
    const Speakers two = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
    struct Case {
        const char* name;
        Keys keys;
        Speakers speakers;
        const char* speaker;
        Speakers want;
    };
    // What decides between "nobody" and "a key without an entry" is the segments: speaker-9 occurs
    // nowhere and the rename does nothing, while speaker-5 is carried by a segment and gets a list
    // entry. In "a shared name" both apply: Bob matches two labels, which both become Ann, and the
    // segments carry Bob as their key, so a third entry {"Bob", "Ann"} is appended. The empty key
    // stands for no speaker and never gets an entry, even though a segment has it.
    const Case cases[] = {
        {"by id", {"speaker-0", "speaker-1"}, two, "speaker-0", {{"speaker-0", "Ann"}, {"speaker-1", "Speaker 2"}}},
        {"by label", {"speaker-0", "speaker-1"}, two, "Speaker 2", {{"speaker-0", "Speaker 1"}, {"speaker-1", "Ann"}}},
        {"nobody", {"speaker-0"}, two, "speaker-9", two},
        // Segments that carry a key the list lacks get an entry, so the name shows.
        {"a key without an entry", {"speaker-0", "speaker-5"}, two, "speaker-5",
         {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}, {"speaker-5", "Ann"}}},
        {"no list at all", {"speaker-0"}, {}, "speaker-0", {{"speaker-0", "Ann"}}},
        // An older file's name that two speakers share stays in the segments.
        {"a shared name", {"Bob", "Bob"}, {{"speaker-0", "Bob"}, {"speaker-1", "Bob"}}, "Bob",
         {{"speaker-0", "Ann"}, {"speaker-1", "Ann"}, {"Bob", "Ann"}}},
        {"an empty key", {""}, two, "", two},
    };
    for (const auto& c : cases) {
        Session s = withKeys(c.keys, c.speakers);
        renameSpeaker(s, c.speaker, "Ann");
        EXPECT_EQ(s.Speakers, c.want) << c.name;
        // The keys must survive each rename, since they are what ties a line to its speaker; the
        // new name reaches the lines through the list.
        EXPECT_EQ(keysOf(s), c.keys) << c.name;
    }
}

TEST(SessionEdits, GenerationKeepsWhatItDidNotWriteAndAnEmptyTagListClears) {
    Session before;
    before.Title = "Old title";
    before.Summary = "Old summary";
    before.Tags = std::vector<std::string>{"old"};
    using Tags = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        // Each generated field is optional. For title and summary an empty string counts like an
        // absent one and the old value stays. For tags the two differ: absent keeps the old list,
        // an empty list replaces it.
        GeneratedFields fields;
        std::string title, summary;
        Tags tags;
    };
    const Case cases[] = {
        {"all three", {"New", "Sum", Tags{{"a", "b"}}}, "New", "Sum", Tags{{"a", "b"}}},
        {"nothing asked", {}, "Old title", "Old summary", Tags{{"old"}}},
        {"empty title and summary keep", {"", "", std::nullopt}, "Old title", "Old summary", Tags{{"old"}}},
        {"an empty tag list clears", {std::nullopt, std::nullopt, Tags{std::vector<std::string>{}}}, "Old title",
         "Old summary", Tags{std::vector<std::string>{}}},
        {"title only", {"New", std::nullopt, std::nullopt}, "New", "Old summary", Tags{{"old"}}},
    };
    for (const auto& c : cases) {
        // Each row starts from a new copy of before, so a field written by one row can't pass for
        // a kept one in the next.
        Session s = before;
        applyGeneration(s, c.fields);
        EXPECT_EQ(s.Title, c.title) << c.name;
        EXPECT_EQ(s.Summary, c.summary) << c.name;
        EXPECT_EQ(s.Tags, c.tags) << c.name;
    }
}

// A person's corrections refuse with the texts the page shows, and a refusal leaves the
// record as it was.
TEST(SessionEdits, CorrectionsRefuseWithExactTextsAndChangeNothing) {
    // Five segments make 0 to 4 the valid indexes, and 5 the first one refused. The fourth segment
    // carries the key Alice, which the list lacks, and the fifth has no speaker.
    const Session five =
        withKeys({"speaker-0", "speaker-1", "speaker-0", "Alice", ""}, {{"speaker-0", "Ann"}, {"speaker-1", "Bo"}});
    // Has no segment list at all; the refusal must count that as 0 segments and not dereference
    // it.
    Session none;
    using Correction = std::function<Result<bool>(Session&)>;
    // Each row owns its session. The loop corrects a copy and keeps the row's own as the reference
    // for the comparison afterwards.
    struct Case {
        const char* name;
        Session s;
        Correction correct;
        std::string error;
    };
    // These helpers turn arguments into a correction that runs later on the loop's copy. The index
    // and string are captured by value, because the helper's parameters are gone by the time the
    // correction is called.
    auto text = [](int64_t i, std::string t) { return [=](Session& s) { return setSegmentText(s, i, t); }; };
    auto speaker = [](int64_t i, std::string k) { return [=](Session& s) { return setSegmentSpeaker(s, i, k); }; };
    // moveToNewSpeaker returns the new id, whereas the table needs Result<bool>. The wrapper drops
    // the id on success and passes the error on unchanged, so its text can be compared like the
    // others.
    auto newSpeaker = [](int64_t i, std::string label) {
        return [=](Session& s) -> Result<bool> {
            if (auto r = moveToNewSpeaker(s, i, label); !r) return std::unexpected(r.error());
            return true;
        };
    };
    const Case cases[] = {
        {"past the end", five, text(7, "x"), "segment 7 does not exist (the session has 5)"},
        {"one past the last", five, text(5, "x"), "segment 5 does not exist (the session has 5)"},
        {"negative", five, text(-1, "x"), "segment -1 does not exist (the session has 5)"},
        {"no segment list", none, text(0, "x"), "segment 0 does not exist (the session has 0)"},
        {"empty text", five, text(0, ""), "a segment needs some text"},
        {"blank text", five, text(0, " \t\n "), "a segment needs some text"},
        {"no-break spaces only", five, text(0, "\u00a0\u3000"), "a segment needs some text"},
        {"unknown speaker", five, speaker(0, "speaker-9"), "unknown speaker \"speaker-9\""},
        {"a label is no id", five, speaker(0, "Ann"), "unknown speaker \"Ann\""},
        {"no speaker", five, speaker(0, ""), "unknown speaker \"\""},
        {"quotes escaped", five, speaker(0, "a\"b"), "unknown speaker \"a\\\"b\""},
        {"speaker of a missing segment", five, speaker(5, "speaker-0"), "segment 5 does not exist (the session has 5)"},
        // No speaker is left behind without its line.
        {"a new speaker for a missing segment", five, newSpeaker(5, "Carol"), "segment 5 does not exist (the session has 5)"},
        {"a new speaker without a name", five, newSpeaker(0, " "), "a speaker needs a name"},
    };
    for (const auto& c : cases) {
        Session s = c.s;
        auto r = c.correct(s);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        // The whole record is compared, not just the segment. For "a new speaker for a missing
        // segment" this catches an order of steps that adds Carol to the list before it looks at
        // index 5.
        EXPECT_EQ(s, c.s) << c.name;
    }
    // addSpeaker is also called directly, since it takes no segment index. The last value mixes a
    // tab with U+2003, so the blank check has to know Unicode spaces and not just ASCII ones.
    for (const char* blank : {"", "   ", "\t\u2003"}) {
        Session s = five;
        auto r = addSpeaker(s, blank);
        ASSERT_FALSE(r) << quote(blank);
        EXPECT_EQ(r.error().text(), "a speaker needs a name");
        EXPECT_EQ(s, five);
    }
}

TEST(SessionEdits, ACorrectedSegmentChangesAloneAndIsMarked) {
    // Segment 1 is {"t1", 1, 2, "speaker-1"} and not edited, the starting point of each row. Alice
    // is a key that a segment carries without a list entry.
    const Session before = withKeys({"speaker-0", "speaker-1", "Alice"}, {{"speaker-0", "Ann"}, {"speaker-1", "Bo"}});
    struct Case {
        const char* name;
        std::function<Result<bool>(Session&)> correct;
        // Separate from success: a correction can be accepted and still change nothing. " t1 " is
        // trimmed to "t1", equals the stored text, returns false and leaves the segment unmarked.
        bool changed;
        TranscriptSegment want;  // segment 1 afterwards
    };
    const Case cases[] = {
        {"text, trimmed", [](Session& s) { return setSegmentText(s, 1, "  fixed words\n"); }, true,
         {"fixed words", 1, 2, "speaker-1", true}},
        {"inner spaces stay", [](Session& s) { return setSegmentText(s, 1, "a  b"); }, true,
         {"a  b", 1, 2, "speaker-1", true}},
        {"the same text is no edit", [](Session& s) { return setSegmentText(s, 1, " t1 "); }, false,
         {"t1", 1, 2, "speaker-1", false}},
        {"to a listed speaker", [](Session& s) { return setSegmentSpeaker(s, 1, "speaker-0"); }, true,
         {"t1", 1, 2, "speaker-0", true}},
        // What the page shows for an older file's name is a speaker of the session too.
        {"to a key segments carry", [](Session& s) { return setSegmentSpeaker(s, 1, "Alice"); }, true,
         {"t1", 1, 2, "Alice", true}},
        {"the same speaker is no edit", [](Session& s) { return setSegmentSpeaker(s, 1, "speaker-1"); }, false,
         {"t1", 1, 2, "speaker-1", false}},
    };
    for (const auto& c : cases) {
        Session s = before;
        auto r = c.correct(s);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.changed) << c.name;
        EXPECT_EQ((*s.Segments)[1], c.want) << c.name;
        // With segment 1 put back as it was, the rest must equal the original, so a stray change
        // to another segment, the speaker list or any other compared field shows up here.
        Session rest = s;
        (*rest.Segments)[1] = (*before.Segments)[1];
        EXPECT_EQ(rest, before) << c.name << ": only segment 1 may change";
    }
}

TEST(SessionEdits, ANewSpeakerGetsTheLowestIdNoSpeakerOrSegmentUses) {
    struct Case {
        const char* name;
        Keys keys;
        Speakers speakers;
        std::string id;
    };
    // The id is the first speaker-N, counting from 0, found neither in the list nor in a segment.
    // Looking at the list alone would give speaker-1 in "a key only segments carry" and hand the
    // new person somebody else's lines.
    const Case cases[] = {
        {"a session without speakers", {"", ""}, {}, "speaker-0"},
        {"after detected speakers", {"speaker-0", "speaker-1"}, {{"speaker-0", "A"}, {"speaker-1", "B"}}, "speaker-2"},
        {"a key only segments carry", {"speaker-0", "speaker-1"}, {{"speaker-0", "A"}}, "speaker-2"},
        {"a listed speaker without segments", {}, {{"speaker-0", "A"}}, "speaker-1"},
        {"a gap is used", {"speaker-0", "speaker-2"}, {{"speaker-0", "A"}, {"speaker-2", "C"}}, "speaker-1"},
        {"names and other ids do not count", {"Alice", "speaker-x"}, {{"Bob", "Bob"}}, "speaker-0"},
    };
    for (const auto& c : cases) {
        Session s = withKeys(c.keys, c.speakers);
        auto id = addSpeaker(s, "  Carol ");
        ASSERT_TRUE(id) << c.name;
        EXPECT_EQ(*id, c.id) << c.name;
        Speakers want = c.speakers;
        // The entry goes to the end of the list even when its id fills a gap: with speaker-0 and
        // speaker-2 listed, the new speaker-1 comes third. The label is stored trimmed.
        want.push_back({c.id, "Carol"});
        EXPECT_EQ(s.Speakers, want) << c.name;
        EXPECT_EQ(keysOf(s), c.keys) << c.name;
        // Given to a line at once: the same id, and the line is the person's choice.
        if (c.keys.empty()) continue;
        // Starts from a new session, because s already holds the added speaker and would yield the
        // next id. Segment 1 exists here, as each row with keys has two of them.
        Session moved = withKeys(c.keys, c.speakers);
        auto given = moveToNewSpeaker(moved, 1, "  Carol ");
        ASSERT_TRUE(given) << c.name;
        EXPECT_EQ(*given, c.id) << c.name;
        EXPECT_EQ(moved.Speakers, want) << c.name;
        EXPECT_EQ((*moved.Segments)[1].SpeakerID, c.id) << c.name;
        EXPECT_TRUE((*moved.Segments)[1].Edited) << c.name;
    }
}

// A detection run after a correction: segments a person edited keep their speaker, and
// that speaker keeps its name even when the detection's new list numbers another voice
// with the same id.
TEST(SessionEdits, ADetectionKeepsTheSpeakersOfEditedSegments) {
    // The detection hears one voice throughout and calls it speaker-0 "Speaker 1".
    const std::vector<TranscriptSegment> heard = {{"", 0, 10, "speaker-0"}};
    const Speakers detected = {{"speaker-0", "Speaker 1"}};
    struct Case {
        const char* name;
        Keys keys;
        std::vector<bool> edited;
        Speakers before;
        Keys wantKeys;
        Speakers wantSpeakers;
    };
    // In the row where an id moves, the edited lines belong to Alice as speaker-0, but the new
    // list calls speaker-0 "Speaker 1". Alice therefore gets speaker-1, which is free although the
    // third segment had it, since that unedited segment becomes speaker-0. In the row after it
    // both labels are "Speaker 1", so the id stays and no second entry appears. In the last row
    // the edited segment without a speaker stays without one, though the detection heard speaker-0
    // there.
    const Case cases[] = {
        {"nothing edited", {"speaker-1", "speaker-0"}, {false, false}, {{"speaker-0", "A"}, {"speaker-1", "B"}},
         {"speaker-0", "speaker-0"}, detected},
        {"a speaker the new list lacks is carried", {"speaker-1", "speaker-0"}, {true, false},
         {{"speaker-0", "A"}, {"speaker-1", "Carol"}}, {"speaker-1", "speaker-0"},
         {detected[0], {"speaker-1", "Carol"}}},
        {"an id the new list names otherwise moves", {"speaker-0", "speaker-0", "speaker-1"}, {true, true, false},
         {{"speaker-0", "Alice"}}, {"speaker-1", "speaker-1", "speaker-0"}, {detected[0], {"speaker-1", "Alice"}}},
        {"the same name keeps its id", {"speaker-0", "speaker-1"}, {true, false}, {{"speaker-0", "Speaker 1"}},
         {"speaker-0", "speaker-0"}, detected},
        {"a key no list had stays as it is", {"Alice", ""}, {true, true}, {}, {"Alice", ""}, detected},
    };
    for (const auto& c : cases) {
        Session s = withKeys(c.keys, c.before);
        // withKeys builds unedited segments, so the marks are set here, one per key, before the
        // detection is applied.
        for (size_t i = 0; i < c.edited.size(); ++i) (*s.Segments)[i].Edited = c.edited[i];
        applyDiarization(s, heard, detected);
        EXPECT_EQ(keysOf(s), c.wantKeys) << c.name;
        EXPECT_EQ(s.Speakers, c.wantSpeakers) << c.name;
        // The detection neither sets nor clears the mark. A speaker it assigns is not a person's
        // choice, and a choice once made must also survive the next run.
        for (size_t i = 0; i < c.edited.size(); ++i) EXPECT_EQ((*s.Segments)[i].Edited, c.edited[i]) << c.name;
    }
}

namespace {

// session.json as the earlier rule left it after renaming "Speaker 1" to Alice: the name
// in her segments and in the list.
std::string olderFile(const std::string& id) {
    // The raw string is closed and reopened around the id. The segment of speaker-1 still holds
    // its id because that speaker was never renamed, so the file mixes both kinds of key.
    return R"({
  "id": ")" + id + R"(",
  "title": "Planning",
  "summary": "",
  "tags": [],
  "language": "en",
  "createdAt": "2025-03-01T10:00:00+01:00",
  "updatedAt": "2025-03-01T10:05:00+01:00",
  "duration": 3,
  "audioPath": "",
  "segments": [
    {"text": "Hello.", "startTime": 0, "endTime": 1, "speakerId": "Alice"},
    {"text": "Hi.", "startTime": 1, "endTime": 2, "speakerId": "speaker-1"},
    {"text": "Let us start.", "startTime": 2, "endTime": 3, "speakerId": "Alice"}
  ],
  "speakers": [
    {"id": "speaker-0", "label": "Alice"},
    {"id": "speaker-1", "label": "Speaker 2"}
  ]
})";
}

}  // namespace

// Read at start or on first use, the older file shows, exports and renames as if it had
// been written by the current rule; what a rename writes back carries the ids.
TEST(SessionSpeakers, AFileOfTheEarlierRenameRuleReadsExportsAndRenamesAgain) {
    // Both ways into the store must restore the ids: with true ServiceStartup runs over the
    // existing file, with false GetSession is the first call to need it. Each round has its own
    // folder, as the renames rewrite the file.
    for (bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "indexed at start" : "read on first use");
        TempDir dir;
        const std::string id = "20250301-100000";
        const std::string file = dir.path() + "/sessions/" + id + "/session.json";
        writeText(file, olderFile(id));
        PreferencesService prefs(dir.path());
        SessionService svc(prefs);
        if (atStart) {
            ASSERT_TRUE(svc.ServiceStartup({}));
        }

        // Asked for before any rename, so the ids seen here come from reading the file and not
        // from a later edit.
        auto s = svc.GetSession(id);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(keysOf(*s), (Keys{"speaker-0", "speaker-1", "speaker-0"}));
        EXPECT_EQ(*svc.ExportSession(id, "text"), "Planning\n\n[Alice] Hello.\n[Speaker 2] Hi.\n[Alice] Let us start.\n");

        // Again by the label the page shows, then by id.
        ASSERT_TRUE(svc.RenameSpeaker(id, "Alice", "Alicia"));
        ASSERT_TRUE(svc.RenameSpeaker(id, "speaker-1", "Bob"));
        // Alicia appears in both of her cues after a single change to the list, which works
        // because the segments refer to speaker-0 again.
        EXPECT_EQ(*svc.ExportSession(id, "srt"),
                  "1\n00:00:00,000 --> 00:00:01,000\nAlicia: Hello.\n\n2\n00:00:01,000 --> 00:00:02,000\nBob: Hi.\n\n"
                  "3\n00:00:02,000 --> 00:00:03,000\nAlicia: Let us start.\n\n");

        // The file is decoded apart from svc, so these checks see what the renames saved and not a
        // record held in memory.
        auto onDisk = decodeSession(*readFile(file));
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(keysOf(*onDisk), (Keys{"speaker-0", "speaker-1", "speaker-0"}));
        EXPECT_EQ(onDisk->Speakers, (Speakers{{"speaker-0", "Alicia"}, {"speaker-1", "Bob"}}));
        EXPECT_EQ(onDisk->Title, "Planning");
        ASSERT_TRUE(svc.ServiceShutdown());
    }
}
