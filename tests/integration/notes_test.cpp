// Notes written beside the session store: a real SessionService and NotesWriter on a
// throw-away configuration directory, wired as the program wires them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/fsutil.h"
#include "core/json.h"
#include "services/notes/note_text.h"
#include "services/notes/notes_writer.h"
#include "services/sessions/session.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Checks the note files on disk after sessions are recorded, edited, deleted and reloaded. Each
// save in the store reaches the writer through a callback, and the tests then read the folder, the
// writer's name for the session and, in places, the notes.json that maps identifiers to file
// names. A note's full text is compared with noteText of the session as stored, so the two must
// agree after every step. Calling start again stands for a restart, since only the directories
// carry over.
struct Notes {
    TempDir dir;
    std::string folder;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<NotesWriter> writer;
    // Declared last so that it is destroyed first: its callback holds a bare pointer to writer,
    // and both services were built on *prefs.
    std::unique_ptr<SessionService> svc;

    // notesFolder as the user typed it; "~" is dir/home.
    explicit Notes(const std::string& typed = "~/Vesko notes") {
        folder = expandHome(typed, home());
        start(typed);
    }
    std::string home() const { return dir.path() + "/home"; }
    std::string config() const { return dir.path() + "/config"; }
    // Also a restart: fresh services over the same directories.
    void start(const std::string& typed) {
        // The old services go before the preferences they were built on are replaced, svc first
        // because its callback still points at the writer. The new callback is set before
        // ServiceStartup, so a session written during startup would reach the writer too.
        svc.reset();
        writer.reset();
        prefs = std::make_unique<PreferencesService>(config());
        Preferences p = prefs->get();
        p.NotesFolder = typed;
        ASSERT_TRUE(prefs->SavePreferences(p));
        writer = std::make_unique<NotesWriter>(*prefs, home());
        svc = std::make_unique<SessionService>(*prefs);
        svc->setOnSessionWritten([w = writer.get()](const Session& s) { w->write(s); });
        ASSERT_TRUE(svc->ServiceStartup(std::stop_token{}));
    }
    // A recording's session, saved at its stop with a transcript.
    Session recorded(const std::string& title) {
        auto s = svc->CreateSession("en");
        EXPECT_TRUE(s);
        // An empty title is allowed and gives the note its provisional "Untitled" name.
        s->Title = title;
        s->Duration = 42;
        s->Segments = std::vector<TranscriptSegment>{{"Good morning.", 0, 2, ""}, {"Morning!", 2, 4, ""}};
        EXPECT_TRUE(svc->SaveSession(*s));
        // Reads the session back instead of returning s, so the caller gets the fields as the
        // store holds them, UpdatedAt included.
        return *svc->GetSession(s->ID);
    }
    // Lists whatever lies in the folder, so a leftover or renamed file shows up in the
    // comparisons. A missing folder gives an empty list, and sorting is needed because
    // directory_iterator promises no order.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (!isDir(folder)) return names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A failed read returns the error text in angle brackets, so the comparison fails with the
    // reason on display instead of dereferencing an empty result.
    std::string note(const std::string& id) const {
        std::string name = writer->fileName(id);
        EXPECT_FALSE(name.empty()) << "no note for " << id;
        auto text = readFile(folder + "/" + name);
        return text ? *text : "<" + text.error().text() + ">";
    }
    // Needs the session to be in the store still, since the result of GetSession is dereferenced
    // unchecked.
    std::string expected(const std::string& id) const { return noteText(*svc->GetSession(id)); }
};

// Cuts the date off the front of the base name: the first ten characters, before the space and the
// title.
std::string dateOf(const Session& s) { return noteBaseName(s).substr(0, 10); }

}  // namespace

TEST(Notes, EachWriteOfTheStoreRewritesOneFileUnderItsFirstName) {
    Notes n;
    Session s = n.recorded("Standup");
    const std::string name = dateOf(s) + " Standup.md";
    EXPECT_EQ(n.files(), std::vector<std::string>{name});
    EXPECT_EQ(n.note(s.ID), n.expected(s.ID));

    struct Step {
        const char* name;
        std::function<Result<void>()> run;
        const char* shows;
    };
    // The steps build on each other and must stay in this order: the rename needs the speaker-0
    // that detection introduces. Detection passes segments with empty texts, yet the note must
    // still show "Morning!", so the stored words have to survive it.
    const Step steps[] = {
        {"speaker detection",
         [&] {
             return n.svc->UpdateDiarization(s.ID, {{"", 0, 2, "speaker-0"}, {"", 2, 4, "speaker-1"}},
                                             {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}});
         },
         "**Speaker 2**: Morning!"},
        {"a speaker renamed", [&] { return n.svc->RenameSpeaker(s.ID, "speaker-0", "Dana"); }, "**Dana**: Good morning."},
        {"a generation with a new title",
         [&]() -> Result<void> {
             GeneratedFields f;
             f.Title = "Morning sync";
             f.Summary = "Greetings were exchanged.";
             f.Tags = std::vector<std::string>{"daily"};
             // ApplyGeneration returns the stored session, while a step returns Result<void>, so
             // only the error is passed on.
             auto r = n.svc->ApplyGeneration(s.ID, f);
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "title: \"Morning sync\""},
        {"the user's own edit",
         [&] {
             // Starts from the stored session, because saving the older s would put back the
             // fields the earlier steps changed.
             Session edited = *n.svc->GetSession(s.ID);
             edited.Summary = "Edited by hand.";
             return n.svc->SaveSession(edited);
         },
         "## Summary\n\nEdited by hand.\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.run());
        // Holds even after the title becomes "Morning sync": the file keeps the name it got from
        // "Standup".
        EXPECT_EQ(n.files(), std::vector<std::string>{name});
        std::string text = n.note(s.ID);
        EXPECT_EQ(text, n.expected(s.ID));
        EXPECT_NE(text.find(step.shows), std::string::npos) << text;
    }
    EXPECT_EQ(*parseJson(*readFile(n.config() + "/notes.json")), Json({{s.ID, name}}));
}

// A recording is saved before its title is generated: its note is named "Untitled" until
// the first title, then once after that title, and kept from then on.
TEST(Notes, ANameFromBeforeTheTitleGivesWayOnceToTheFirstTitle) {
    Notes n;
    Session s = n.recorded("");
    const std::string untitled = dateOf(s) + " Untitled.md";
    EXPECT_EQ(n.files(), std::vector<std::string>{untitled});
    // While the name is provisional the entry is an object with a mark; a settled name is stored
    // as a plain string.
    EXPECT_EQ(*parseJson(*readFile(n.config() + "/notes.json")),
              Json({{s.ID, Json{{"file", untitled}, {"provisional", true}}}}));

    n.start("~/Vesko notes");  // the provisional mark survives a restart
    GeneratedFields f;
    f.Title = "Budget";
    ASSERT_TRUE(n.svc->ApplyGeneration(s.ID, f));
    const std::string titled = dateOf(s) + " Budget.md";
    // The list has exactly one entry, so the "Untitled" file must be gone and not merely joined by
    // a new one.
    EXPECT_EQ(n.files(), std::vector<std::string>{titled});
    EXPECT_EQ(n.note(s.ID), n.expected(s.ID));

    f.Title = "Budget, revised";
    ASSERT_TRUE(n.svc->ApplyGeneration(s.ID, f));
    EXPECT_EQ(n.files(), std::vector<std::string>{titled});
    EXPECT_EQ(*parseJson(*readFile(n.config() + "/notes.json")), Json({{s.ID, titled}}));
}

TEST(Notes, SameDateAndTitleGetNumberedAndNamesSurviveARestart) {
    Notes n;
    Session a = n.recorded("Review");
    Session b = n.recorded("Review");
    // This file is on disk but not in the writer's records, so "Other" can only become "Other (2)"
    // if the writer also looks at the folder.
    writeText(n.folder + "/" + dateOf(a) + " Other.md", "the user's own file\n");
    Session c = n.recorded("Other");
    const std::string base = dateOf(a);
    EXPECT_EQ(n.writer->fileName(a.ID), base + " Review.md");
    EXPECT_EQ(n.writer->fileName(b.ID), base + " Review (2).md");
    EXPECT_EQ(n.writer->fileName(c.ID), base + " Other (2).md");
    EXPECT_EQ(*readFile(n.folder + "/" + base + " Other.md"), "the user's own file\n");

    // After a restart, a's new title and b's edit land in the files they had.
    n.start("~/Vesko notes");
    GeneratedFields f;
    f.Title = "Design review";
    ASSERT_TRUE(n.svc->ApplyGeneration(a.ID, f));
    Session bEdit = *n.svc->GetSession(b.ID);
    bEdit.Summary = "b";
    ASSERT_TRUE(n.svc->SaveSession(bEdit));
    // "Other (2).md" sorts before "Other.md" because a space comes before a dot.
    EXPECT_EQ(n.files(), (std::vector<std::string>{base + " Other (2).md", base + " Other.md", base + " Review (2).md",
                                                   base + " Review.md"}));
    EXPECT_EQ(n.note(a.ID), n.expected(a.ID));
    EXPECT_EQ(n.note(b.ID), n.expected(b.ID));

    // A new session titled like a's first note does not take its file.
    Session d = n.recorded("Review");
    // Session a is now titled "Design review" but still owns "Review.md", and b owns "Review
    // (2).md", so the next free number is 3.
    EXPECT_EQ(n.writer->fileName(d.ID), base + " Review (3).md");
}

TEST(Notes, ADeletedSessionLeavesItsNote) {
    Notes n;
    Session s = n.recorded("Keep me");
    // Kept before the deletion, because expected() could no longer find the session afterwards.
    std::string before = n.note(s.ID);
    ASSERT_TRUE(n.svc->DeleteSession(s.ID));
    EXPECT_EQ(n.files(), std::vector<std::string>{dateOf(s) + " Keep me.md"});
    // The writer still knows the file name of a session that the store has dropped.
    EXPECT_EQ(*readFile(n.folder + "/" + n.writer->fileName(s.ID)), before);
}

TEST(Notes, OffWritesNothing) {
    // An empty folder setting turns notes off: the session is saved as usual, but no folder, index
    // or name appears.
    Notes n("");
    Session s = n.recorded("Private");
    EXPECT_TRUE(n.files().empty());
    EXPECT_FALSE(fs::exists(n.home()));
    EXPECT_FALSE(fs::exists(n.config() + "/notes.json"));
    EXPECT_EQ(n.writer->fileName(s.ID), "");
}

TEST(Notes, AnAbsoluteFolderIsCreated) {
    TempDir other;
    // Neither "deep" nor "notes" exists yet, so both levels have to be created.
    Notes n(other.path() + "/deep/notes");
    Session s = n.recorded("Abs");
    EXPECT_EQ(n.note(s.ID), n.expected(s.ID));
}

TEST(Notes, AFolderThatCannotBeWrittenOnlyLogs) {
    TempDir other;
    // A regular file in the middle of the path makes creating the folder below it fail.
    writeText(other.path() + "/blocker", "a file, not a folder\n");
    struct Case {
        std::string folder;
        std::string logged;  // after "[Session] Notes: "
    };
    // The first text stops at the colon before the system's own reason, which is not compared. The
    // second folder is relative and is refused before any write.
    const Case cases[] = {
        {other.path() + "/blocker/notes", "failed to write the note of %s: mkdir " + other.path() + "/blocker/notes: "},
        {"notes", "cannot write the note of %s: the folder \"notes\" is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Notes n(c.folder);
        LogCapture log;
        Session s = n.recorded("Lost note");
        GeneratedFields f;
        f.Summary = "Still stored.";
        // The edit must succeed and be stored although its note cannot be written.
        ASSERT_TRUE(n.svc->ApplyGeneration(s.ID, f));
        EXPECT_EQ(n.svc->GetSession(s.ID)->Summary, "Still stored.");
        EXPECT_EQ(n.writer->fileName(s.ID), "");
        std::string want = "[Session] Notes: " + c.logged;
        // The identifier is known only once the session exists, so it is filled in here.
        want.replace(want.find("%s"), 2, s.ID);
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
    // A relative folder would have appeared under the working directory of the test process.
    EXPECT_FALSE(fs::exists("notes"));
}

TEST(Notes, AnOlderRecordArrivingLateIsNotWritten) {
    Notes n;
    Session s = n.recorded("Race");
    Session older = s;
    older.Title = "Stale";
    older.UpdatedAt.seconds -= 10;
    // Calls the writer directly, past the store, with a record ten seconds older than the one
    // already written. Were it accepted, the note would show "Stale" and differ from the stored
    // session.
    n.writer->write(older);
    EXPECT_EQ(n.note(s.ID), n.expected(s.ID));
}
