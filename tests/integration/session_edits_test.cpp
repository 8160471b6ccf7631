// The store's edits on a real configuration directory: a generation stored and found by
// search, the writers of one session (generation, speaker detection, a rename) landing
// together without undoing each other, and a person's corrections of the transcript
// reaching the file, every export, search and the notes folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/fsutil.h"
#include "services/notes/note_text.h"
#include "services/notes/notes_writer.h"
#include "services/sessions/session.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

using Keys = std::vector<std::string>;
using Speakers = std::vector<Speaker>;

// Which writer each edit belongs to: the clock is read once per edit, under the
// session's file lock, so the order of its readings is the order the edits landed in.
thread_local const char* writer = "";

struct TellingClock {
    std::atomic<int64_t> seconds{1740834309};  // 2025-03-01T14:05:09+01:00
    std::mutex mu;
    std::vector<std::string> readers;

    SessionService::Clock fn() {
        return [this] {
            {
                std::lock_guard g(mu);
                readers.push_back(writer);
            }
            Timestamp t;
            t.seconds = seconds++;
            t.offsetSeconds = 3600;
            return t;
        };
    }
    // The writers that read the clock since the last call, in order.
    std::vector<std::string> takeReaders() {
        std::lock_guard g(mu);
        return std::exchange(readers, {});
    }
};

struct Store {
    TempDir dir;
    TellingClock clock;
    PreferencesService prefs{dir.path()};
    SessionService svc{prefs, clock.fn()};
    std::unique_ptr<NotesWriter> notes;

    // withNotes: a notes folder is set and the store tells the writer, as the program wires it.
    explicit Store(bool withNotes = false) {
        if (withNotes) {
            Preferences p = prefs.get();
            p.NotesFolder = notesFolder();
            EXPECT_TRUE(prefs.SavePreferences(p));
            notes = std::make_unique<NotesWriter>(prefs, dir.path());
            svc.setOnSessionWritten([w = notes.get()](const Session& s) { w->write(s); });
        }
        EXPECT_TRUE(svc.ServiceStartup({}));
    }
    std::string notesFolder() const { return dir.path() + "/notes"; }
    std::string note(const std::string& id) const {
        auto text = readFile(notesFolder() + "/" + notes->fileName(id));
        return text ? *text : "<" + text.error().text() + ">";
    }
    std::string file(const std::string& id) const {
        auto text = readFile(dir.path() + "/sessions/" + id + "/session.json");
        return text ? *text : "<" + text.error().text() + ">";
    }
    ~Store() { (void)svc.ServiceShutdown(); }
    Session onDisk(const std::string& id) {
        auto s = decodeSession(*readFile(dir.path() + "/sessions/" + id + "/session.json"));
        EXPECT_TRUE(s) << id;
        return s ? *s : Session{};
    }
    Session recorded(std::vector<TranscriptSegment> segments) {
        Session s = *svc.CreateSession("en");
        s.Segments = std::move(segments);
        EXPECT_TRUE(svc.SaveSession(s));
        return *svc.GetSession(s.ID);
    }
};

Keys keysOf(const Session& s) {
    Keys out;
    for (const auto& seg : *s.Segments) out.push_back(seg.SpeakerID);
    return out;
}

}  // namespace

TEST(SessionEdits, AGenerationIsStoredSearchableAndReturnedAsStored) {
    Store st;
    Session s = st.recorded({{"we went through the numbers", 0, 2, "speaker-0"}});
    s.Speakers = {{"speaker-0", "Alice"}};
    ASSERT_TRUE(st.svc.SaveSession(s));

    auto stored = st.svc.ApplyGeneration(s.ID, {"Budget Review", "Travel is over plan.", {{"Work", "Money"}}});
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->Title, "Budget Review");
    EXPECT_EQ(stored->Summary, "Travel is over plan.");
    EXPECT_EQ(stored->Tags, (std::optional<Keys>{{"Work", "Money"}}));
    EXPECT_EQ(stored->Speakers, s.Speakers);  // what the generation does not own stays
    EXPECT_EQ(*stored->Segments, *s.Segments);
    EXPECT_GT(stored->UpdatedAt.seconds, s.UpdatedAt.seconds);
    EXPECT_EQ(*st.svc.GetSession(s.ID), *stored);
    EXPECT_EQ(st.onDisk(s.ID), *stored);
    // The index follows: search, tags and the list line.
    EXPECT_EQ((*st.svc.ListSessions("budget", "money"))->size(), 1u);
    EXPECT_EQ(*st.svc.GetAllTags(), (Keys{"money", "work"}));
    auto lines = st.svc.ListSessionSummaries("over plan", "")->items();
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].Title, "Budget Review");
    EXPECT_EQ((*lines)[0].Tags, (Keys{"Work", "Money"}));

    // Empty texts keep what is there; an empty tag list clears.
    stored = st.svc.ApplyGeneration(s.ID, {"", "", Keys{}});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Title, "Budget Review");
    EXPECT_EQ(stored->Summary, "Travel is over plan.");
    EXPECT_EQ(stored->Tags, std::optional<Keys>(Keys{}));
    EXPECT_EQ(st.onDisk(s.ID), *stored);
    EXPECT_TRUE(st.svc.GetAllTags()->empty());

    // A session deleted before its generation ends is not brought back.
    ASSERT_TRUE(st.svc.DeleteSession(s.ID));
    auto late = st.svc.ApplyGeneration(s.ID, {"Too late", std::nullopt, std::nullopt});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "session not found: " + s.ID);
    EXPECT_FALSE(fs::exists(st.dir.path() + "/sessions/" + s.ID));
}

// Each round, a generation, a speaker detection and a rename start together. The
// generation's fields and the detection's speakers always stay; the rename stays unless
// a detection landed after it and replaced the speaker list.
TEST(SessionEdits, GenerationDetectionAndRenameLandingTogetherAllStay) {
    Store st;
    const Session base = st.recorded({{"one", 0, 1, ""}, {"two", 1, 2, ""}, {"three", 2, 3, ""}, {"four", 3, 4, ""}});
    const std::string id = base.ID;
    const Speakers detected = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
    auto diarized = [](const Keys& keys) {
        std::vector<TranscriptSegment> out;
        for (size_t i = 0; i < keys.size(); ++i) out.push_back({"", double(i), double(i + 1), keys[i]});
        return out;
    };
    int renamesKept = 0;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        const Keys keys = round % 2 ? Keys{"speaker-1", "speaker-0", "speaker-1", "speaker-0"}
                                    : Keys{"speaker-0", "speaker-1", "speaker-0", "speaker-1"};
        st.clock.takeReaders();
        std::latch go(3);
        std::vector<std::jthread> writers;
        writers.emplace_back([&] {
            writer = "generation";
            go.arrive_and_wait();
            EXPECT_TRUE(st.svc.ApplyGeneration(id, {"Title " + n, "Summary " + n, Keys{"tag-" + n}}));
        });
        writers.emplace_back([&] {
            writer = "detection";
            go.arrive_and_wait();
            EXPECT_TRUE(st.svc.UpdateDiarization(id, diarized(keys), detected));
        });
        writers.emplace_back([&] {
            writer = "rename";
            go.arrive_and_wait();
            EXPECT_TRUE(st.svc.RenameSpeaker(id, "speaker-0", "Name " + n));
        });
        writers.clear();

        const auto order = st.clock.takeReaders();
        auto at = [&](const char* w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
        const bool renameLast = at("rename") > at("detection");
        Session got = *st.svc.GetSession(id);
        EXPECT_EQ(got.Title, "Title " + n);
        EXPECT_EQ(got.Summary, "Summary " + n);
        EXPECT_EQ(got.Tags, std::optional<Keys>(Keys{"tag-" + n}));
        EXPECT_EQ(keysOf(got), keys);
        EXPECT_EQ(got.Speakers, (Speakers{{"speaker-0", renameLast ? "Name " + n : "Speaker 1"}, detected[1]}));
        for (size_t i = 0; i < got.Segments->size(); ++i) EXPECT_EQ((*got.Segments)[i].Text, (*base.Segments)[i].Text);
        EXPECT_EQ(st.onDisk(id), got);
        renamesKept += renameLast;
    }
    // Both orders are legal; say which this run saw.
    std::cout << "renames after the detection: " << renamesKept << " of " << kRounds << " rounds\n";
}

namespace {

// Alice and Bob, three segments; the second mis-heard.
Session planning(Store& st) {
    Session s = st.recorded({{"we met on Monday", 0, 2, "speaker-0"},
                             {"the bucket is too small", 2, 4.5, "speaker-1"},
                             {"agreed", 4.5, 5, "speaker-0"}});
    s.Title = "Planning";
    s.Speakers = {{"speaker-0", "Alice"}, {"speaker-1", "Bob"}};
    EXPECT_TRUE(st.svc.SaveSession(s));
    return *st.svc.GetSession(s.ID);
}

std::string cue(int n, const char* from, const char* to, const std::string& text) {
    return std::to_string(n) + "\n" + from + " --> " + to + "\n" + text + "\n\n";
}

}  // namespace

TEST(SessionEdits, ACorrectedWordReachesTheFileEveryExportSearchAndTheNote) {
    Store st(true);
    const Session before = planning(st);
    const std::string id = before.ID;
    ASSERT_TRUE(st.svc.UpdateSegmentText(id, 1, "  the budget is too small \n"));

    Session got = *st.svc.GetSession(id);
    Session want = before;
    (*want.Segments)[1].Text = "the budget is too small";
    (*want.Segments)[1].Edited = true;
    want.UpdatedAt = got.UpdatedAt;
    EXPECT_EQ(got, want);  // times, speaker and every other field stay
    EXPECT_GT(got.UpdatedAt.seconds, before.UpdatedAt.seconds);
    EXPECT_EQ(st.onDisk(id), got);
    const std::string file = st.file(id);
    EXPECT_NE(file.find("\"text\": \"the budget is too small\",\n      \"startTime\": 2,\n      \"endTime\": 4.5,\n"
                        "      \"speakerId\": \"speaker-1\",\n      \"edited\": true\n    }"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("\"edited\""), file.rfind("\"edited\"")) << "only the corrected segment is marked";

    struct Case {
        const char* format;
        std::string want;
    };
    const Case exports[] = {
        {"text", "Planning\n\n[Alice] we met on Monday\n[Bob] the budget is too small\n[Alice] agreed\n"},
        {"markdown", "**Bob**: the budget is too small\n\n"},
        {"srt", cue(2, "00:00:02,000", "00:00:04,500", "Bob: the budget is too small")},
        {"vtt", "00:00:02.000 --> 00:00:04.500\nBob: the budget is too small\n\n"},
        {"json", file},
    };
    for (const auto& c : exports) {
        std::string text = *st.svc.ExportSession(id, c.format);
        EXPECT_NE(text.find(c.want), std::string::npos) << c.format << ":\n" << text;
        EXPECT_EQ(text.find("bucket"), std::string::npos) << c.format;
    }

    // The index was remade with the record: the new word is found, the old one no more.
    EXPECT_EQ((*st.svc.ListSessions("BUDGET", ""))->size(), 1u);
    EXPECT_FALSE(*st.svc.ListSessions("bucket", ""));
    auto lines = *st.svc.ListSessionSummaries("budget", "")->items();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Snippet.find("budget is too small"), std::string::npos) << lines[0].Snippet;

    EXPECT_EQ(st.note(id), noteText(got));
    EXPECT_NE(st.note(id).find("**Bob**: the budget is too small\n"), std::string::npos);
}

// A segment moved to another speaker, a new one included, shows that speaker's name on
// its own cue only; renames reach it, and a later speaker detection keeps what the
// person chose.
TEST(SessionEdits, AMovedSegmentShowsItsNewSpeakerOnItsCueOnly) {
    Store st(true);
    const std::string id = planning(st).ID;
    auto srt = [&] { return *st.svc.ExportSession(id, "srt"); };
    auto cues = [&](const char* first, const char* second, const char* third) {
        return cue(1, "00:00:00,000", "00:00:02,000", std::string(first) + ": we met on Monday") +
               cue(2, "00:00:02,000", "00:00:04,500", std::string(second) + ": the bucket is too small") +
               cue(3, "00:00:04,500", "00:00:05,000", std::string(third) + ": agreed");
    };

    auto carol = st.svc.AddSpeaker(id, " Carol ");
    ASSERT_TRUE(carol) << carol.error().text();
    EXPECT_EQ(*carol, "speaker-2");
    EXPECT_EQ(st.svc.GetSession(id)->Speakers,
              (Speakers{{"speaker-0", "Alice"}, {"speaker-1", "Bob"}, {"speaker-2", "Carol"}}));
    EXPECT_EQ(srt(), cues("Alice", "Bob", "Alice"));  // a speaker alone moves nothing

    ASSERT_TRUE(st.svc.SetSegmentSpeaker(id, 2, *carol));
    EXPECT_EQ(srt(), cues("Alice", "Bob", "Carol"));
    ASSERT_TRUE(st.svc.SetSegmentSpeaker(id, 0, "speaker-1"));
    EXPECT_EQ(srt(), cues("Bob", "Bob", "Carol"));

    ASSERT_TRUE(st.svc.RenameSpeaker(id, *carol, "Caroline"));
    EXPECT_EQ(srt(), cues("Bob", "Bob", "Caroline"));
    Session got = *st.svc.GetSession(id);
    EXPECT_EQ(keysOf(got), (Keys{"speaker-1", "speaker-1", "speaker-2"}));
    std::vector<bool> edited;
    for (const auto& seg : *got.Segments) edited.push_back(seg.Edited);
    EXPECT_EQ(edited, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(st.onDisk(id), got);
    EXPECT_NE(st.note(id).find("**Caroline**: agreed\n"), std::string::npos) << st.note(id);

    // Detection again, hearing one voice throughout: the unedited segment follows it, the
    // edited ones keep their speakers under their names.
    ASSERT_TRUE(st.svc.UpdateDiarization(id, {{"", 0, 5, "speaker-0"}}, {{"speaker-0", "Speaker 1"}}));
    EXPECT_EQ(srt(), cues("Bob", "Speaker 1", "Caroline"));
    got = *st.svc.GetSession(id);
    EXPECT_EQ(keysOf(got), (Keys{"speaker-1", "speaker-0", "speaker-2"}));
    EXPECT_EQ(got.Speakers, (Speakers{{"speaker-0", "Speaker 1"}, {"speaker-1", "Bob"}, {"speaker-2", "Caroline"}}));
    EXPECT_EQ(st.onDisk(id), got);
}

// A refused correction, and one that changes nothing, write nothing: the clock is not
// read, the file and the note stay as they were.
TEST(SessionEdits, RefusedAndIdleCorrectionsWriteNothing) {
    Store st(true);
    const std::string id = planning(st).ID;
    const std::string file = st.file(id), note = st.note(id);
    struct Case {
        const char* name;
        std::function<Result<void>()> call;
        std::string error;  // "" = succeeds
    };
    const Case cases[] = {
        {"a segment past the end", [&] { return st.svc.UpdateSegmentText(id, 7, "x"); },
         "segment 7 does not exist (the session has 3)"},
        {"blank text", [&] { return st.svc.UpdateSegmentText(id, 0, " \t "); }, "a segment needs some text"},
        {"an unknown speaker", [&] { return st.svc.SetSegmentSpeaker(id, 0, "speaker-9"); },
         "unknown speaker \"speaker-9\""},
        {"a blank name",
         [&]() -> Result<void> {
             if (auto r = st.svc.AddSpeaker(id, "  "); !r) return std::unexpected(r.error());
             return {};
         },
         "a speaker needs a name"},
        {"a new speaker for a segment past the end",
         [&]() -> Result<void> {
             if (auto r = st.svc.SetSegmentNewSpeaker(id, 3, "Carol"); !r) return std::unexpected(r.error());
             return {};
         },
         "segment 3 does not exist (the session has 3)"},
        {"text of a missing session", [&] { return st.svc.UpdateSegmentText("20990101-000000", 0, "x"); },
         "session not found: 20990101-000000"},
        {"speaker of a missing session", [&] { return st.svc.SetSegmentSpeaker("nope", 0, "speaker-0"); },
         "session not found: nope"},
        {"the same text", [&] { return st.svc.UpdateSegmentText(id, 0, "we met on Monday "); }, ""},
        {"the same speaker", [&] { return st.svc.SetSegmentSpeaker(id, 1, "speaker-1"); }, ""},
    };
    st.clock.takeReaders();
    for (const auto& c : cases) {
        auto r = c.call();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
        EXPECT_TRUE(st.clock.takeReaders().empty()) << c.name;
        EXPECT_EQ(st.file(id), file) << c.name;
        EXPECT_EQ(st.note(id), note) << c.name;
    }
    auto missing = st.svc.AddSpeaker("nope", "Carol");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "session not found: nope");
    EXPECT_FALSE(fs::exists(st.dir.path() + "/sessions/nope"));
}

// Corrections from several page calls at once each read, change and write under the
// session's lock: none is lost, and no two new speakers share an id.
TEST(SessionEdits, CorrectionsAtOnceAllLand) {
    Store st;
    constexpr int kWriters = 8;
    std::vector<TranscriptSegment> segs;
    for (int i = 0; i < kWriters; ++i) segs.push_back({"draft " + std::to_string(i), double(i), double(i + 1), ""});
    const std::string id = st.recorded(segs).ID;
    std::latch go(kWriters);
    std::mutex mu;
    Keys ids;
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                go.arrive_and_wait();
                EXPECT_TRUE(st.svc.UpdateSegmentText(id, i, "fixed " + std::to_string(i)));
                auto added = st.svc.AddSpeaker(id, "Person " + std::to_string(i));
                ASSERT_TRUE(added);
                EXPECT_TRUE(st.svc.SetSegmentSpeaker(id, i, *added));
                std::lock_guard g(mu);
                ids.push_back(*added);
            });
        }
    }
    Session got = *st.svc.GetSession(id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "two speakers got one id";
    ASSERT_EQ(got.Speakers.size(), size_t(kWriters));
    for (int i = 0; i < kWriters; ++i) {
        const auto& seg = (*got.Segments)[i];
        EXPECT_EQ(seg.Text, "fixed " + std::to_string(i));
        EXPECT_TRUE(seg.Edited);
        // Each segment carries the speaker its writer made.
        auto sp = std::find_if(got.Speakers.begin(), got.Speakers.end(),
                               [&](const Speaker& x) { return x.ID == seg.SpeakerID; });
        ASSERT_NE(sp, got.Speakers.end()) << seg.SpeakerID;
        EXPECT_EQ(sp->Label, "Person " + std::to_string(i));
    }
    EXPECT_EQ(st.onDisk(id), got);
}

// A session copied into the folder after start is corrected like an indexed one.
TEST(SessionEdits, ASessionNotYetIndexedIsCorrected) {
    Store st;
    const std::string id = "20250301-090000";
    Session s;
    s.ID = id;
    s.Segments = std::vector<TranscriptSegment>{{"helo", 0, 1, ""}};
    writeText(st.dir.path() + "/sessions/" + id + "/session.json", *encodeSession(s));
    ASSERT_TRUE(st.svc.UpdateSegmentText(id, 0, "hello"));
    EXPECT_EQ(*st.svc.ExportSession(id, "text"), "hello\n");
    EXPECT_EQ((*st.onDisk(id).Segments)[0], (TranscriptSegment{"hello", 0, 1, "", true}));
}
