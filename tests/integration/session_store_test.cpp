// The session store on a real configuration directory: start-up, disk reads, deletes,
// the diarization merge, failed and interrupted writes, concurrent use, and the bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/audio/audio_wav.h"
#include "services/sessions/session.h"
#include "shell/bridge.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// "Now" as the test sets it, in a fixed zone one hour east of UTC.
struct FakeClock {
    // The value is the instant 13:05:09 UTC; the offset of 3600 set in fn() makes it 14:05:09
    // local, which is where identifiers such as 20250301-140509 come from. Atomic, because the
    // service may read it on its own threads while a test moves it forward.
    std::atomic<int64_t> seconds{1740834309};  // 2025-03-01T14:05:09+01:00
    // A quarter of a second, so written times end in ".25": trailing zeros are dropped, and the
    // expected strings below rely on that.
    std::atomic<int32_t> nanos{250000000};
    SessionService::Clock fn() {
        // The closure keeps a pointer to this clock, so the clock must outlive every service that
        // was given it. Time stands still between reads: two sessions created in a row get the
        // same second unless a test adds to `seconds`.
        return [this] {
            Timestamp t;
            t.seconds = seconds.load();
            t.nanos = nanos.load();
            t.offsetSeconds = 3600;
            return t;
        };
    }
};

// Member order matters. The service is built from prefs and the clock, prefs from the directory,
// and destruction runs the other way round, so the service goes first and the directory last.
// Nothing is started here: a test may lay out files first and then call start() or restart().
struct Store {
    TempDir dir;
    FakeClock clock;
    PreferencesService prefs{dir.path()};
    // Held by pointer so that restart() can replace the service while the directory, the clock and
    // the preferences stay.
    std::unique_ptr<SessionService> svc = std::make_unique<SessionService>(prefs, clock.fn());

    std::string root() const { return dir.path() + "/sessions"; }
    std::string file(const std::string& id) const { return root() + "/" + id + "/session.json"; }
    // The index loads in the background; the cases look at what a whole load did.
    void start() {
        // ASSERT_TRUE returns from the enclosing function only, so a failed start ends start()
        // with a recorded failure while the calling test carries on.
        ASSERT_TRUE(svc->ServiceStartup(std::stop_token{}));
        // Without this wait, a check of the log or of the list could run before the background
        // load has finished.
        svc->waitUntilIndexed();
    }
    // A session's folder, as a recording made it: a save needs its session to exist.
    void stored(const std::string& id) const { fs::create_directories(root() + "/" + id); }
    // A fresh service over the same directory, as after a restart.
    void restart() {
        // The new service is constructed before the assignment destroys the old one, and
        // ServiceShutdown is not called here. What the new service knows after start() comes from
        // the directory, so a test can tell stored state from state that was only in memory.
        svc = std::make_unique<SessionService>(prefs, clock.fn());
        start();
    }
    // Decodes the file directly, past the service and its index, so that a test can compare the
    // two. The file must exist, since the read result is dereferenced unchecked; a file that does
    // not decode fails the test and yields an empty Session.
    Session onDisk(const std::string& id) const {
        auto s = decodeSession(*readFile(file(id)));
        EXPECT_TRUE(s) << id;
        return s ? *s : Session{};
    }
};

Session sample(const std::string& id, const std::string& title) {
    Session s;
    s.ID = id;
    s.Title = title;
    // An engaged but empty list, which is written as [] and not as null; the two are different
    // values and survive a round trip as such.
    s.Tags = std::vector<std::string>{};
    s.Segments = std::vector<TranscriptSegment>{{"hello", 0, 1, ""}};
    s.CreatedAt = *parseRFC3339("2025-03-01T14:05:09+01:00");
    return s;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". The log prefixes searched for here cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The mask keeps the nine permission bits and drops the file type. The struct starts zeroed, so a
// path that stat cannot find reads as mode 0 and matches none of the expected modes.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Log capture through a pipe: unlike a file it is not bound by a file-size limit.
class PipeLog {
public:
    // Nothing drains the pipe until finish(), so what is logged in between must fit the pipe's
    // buffer; beyond that the logging thread would block.
    PipeLog() {
        EXPECT_EQ(pipe(fds_), 0);
        f_ = fdopen(fds_[1], "w");
        // Unbuffered, so each log line goes into the pipe as it is written instead of waiting in
        // the stream.
        setvbuf(f_, nullptr, _IONBF, 0);
        logging::setStderrSink(f_);
    }
    std::string finish() {
        // The order matters: first the logger lets go of the stream, then fclose shuts the write
        // end, and only then can the read loop meet end of file. With the write end still open,
        // read() would wait forever once the pipe was empty. Call it once, as it closes both ends.
        logging::setStderrSink(nullptr);
        fclose(f_);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds_[0]);
        return out;
    }

private:
    int fds_[2];
    FILE* f_;
};

// Files may not grow beyond `bytes` while alive; writes past that fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process when a write crosses the limit. Ignored, the write
        // returns EFBIG instead, which is the failure the tests want to see. The signal stays
        // ignored after this object is gone.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        // Only the soft limit is lowered. The hard limit keeps its old value, and that is what
        // allows the destructor to raise the soft one again without privileges.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

// Finds entries at any depth whose name contains ".tmp-", the mark the tests look for as the
// remains of an unfinished write. The directory must exist, because the iterator throws otherwise.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
    }
    return out;
}

}  // namespace

TEST(SessionStore, StartWithoutSessionsDirectoryIsEmpty) {
    Store st;
    LogCapture log;
    st.start();
    EXPECT_NE(log.text().find("[Session] Service started, loaded 0 sessions"), std::string::npos);
    // ListSessions returns a result around an optional list. With no match the list is absent, not
    // empty, hence has_value() here and the double dereference where sessions are expected.
    EXPECT_FALSE(st.svc->ListSessions("", "")->has_value());
    // Starting only looks for the directory; it is the first CreateSession that makes it.
    EXPECT_FALSE(fs::exists(st.root()));
    ASSERT_TRUE(st.svc->ServiceShutdown());
    EXPECT_NE(log.text().find("[Session] Service stopped"), std::string::npos);
}

TEST(SessionStore, StartLoadsEverySessionThatReadsAndLogsEachThatDoesNot) {
    Store st;
    for (const char* id : {"20250301-100000", "20250302-100000"}) st.stored(id);
    ASSERT_TRUE(st.svc->SaveSession(sample("20250301-100000", "first")));
    ASSERT_TRUE(st.svc->SaveSession(sample("20250302-100000", "second")));
    writeText(st.file("20250301-120000"), "{\"id\": \"20250301-120000\", \"title\": ");  // torn by hand
    fs::create_directories(st.root() + "/20250301-130000");                           // no file
    writeText(st.root() + "/notes.txt", "not a session");
    writeText(st.file("renamed"), R"({"id":"","title":"lost id"})");
    // If the link were followed, the first session would load a second time under the name "link",
    // and the count below would be four instead of three.
    fs::create_symlink(st.root() + "/20250301-100000", st.root() + "/link");

    LogCapture log;
    st.restart();
    std::string text = log.text();
    // The two failures are the torn file and the folder without a file. The stray notes.txt and
    // the link are passed over without such a line, and the empty identifier only earns a warning
    // because the folder's name replaces it.
    EXPECT_EQ(count(text, "[Session] Failed to read session "), 2u) << text;
    EXPECT_NE(text.find("[Session] Failed to read session 20250301-120000: "), std::string::npos);
    EXPECT_NE(text.find("[Session] Failed to read session 20250301-130000: open " + st.file("20250301-130000") +
                        ": no such file or directory"),
              std::string::npos);
    EXPECT_NE(text.find("[Session] Warning: session renamed holds the identifier \"\"; using the directory name"),
              std::string::npos);
    EXPECT_NE(text.find("[Session] Service started, loaded 3 sessions"), std::string::npos);

    std::vector<std::string> ids;
    auto listed = st.svc->ListSessions("", "");
    for (auto& s : **listed) ids.push_back(s->ID);
    // Sorted before comparing because the two samples share one creation time and "renamed" has
    // none, so this case makes no claim about list order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"20250301-100000", "20250302-100000", "renamed"}));
    EXPECT_EQ(st.svc->GetSession("renamed")->Title, "lost id");
}

// A folder copied from another session, or edited by hand, names another session in its
// file: the folder is the session. Its saves, its expiry and its deletion never reach the
// session it names.
TEST(SessionStore, TheFolderNameIsTheIdentityWhateverTheFileSays) {
    Store st;
    const std::string a = "20250301-100000", copy = "20250302-100000", late = "20250303-100000";
    st.stored(a);
    ASSERT_TRUE(st.svc->SaveSession(sample(a, "original")));
    const std::string original = *readFile(st.file(a));
    Session copied = sample(a, "copy");
    // This date is what makes the copy, and only the copy, old enough for the expiry at the end of
    // the test.
    copied.CreatedAt = *parseRFC3339("2024-01-01T10:00:00+01:00");
    writeText(st.file(copy), *encodeSession(copied));

    LogCapture log;
    st.restart();
    EXPECT_NE(log.text().find("[Session] Warning: session " + copy + " holds the identifier \"" + a +
                              "\"; using the directory name"),
              std::string::npos)
        << log.text();
    auto got = st.svc->GetSession(copy);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, copy);
    EXPECT_EQ(got->Title, "copy");
    EXPECT_EQ(st.svc->GetSession(a)->Title, "original");
    got->Title = "edited copy";
    ASSERT_TRUE(st.svc->SaveSession(*got));
    // Compared byte for byte: had the save followed the identifier in the copied file, it would
    // have landed in the original's folder.
    EXPECT_EQ(*readFile(st.file(a)), original);
    EXPECT_EQ(st.onDisk(copy).ID, copy);

    // Copied in after start, it is read from disk under its folder's name too.
    writeText(st.file(late), *encodeSession(sample(a, "late")));
    auto read = st.svc->GetSession(late);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ID, late);
    EXPECT_EQ(st.svc->GetSession(a)->Title, "original");

    // Only the old copy expires; the session it names stays, file and all.
    Preferences p = st.prefs.get();
    // The clock stands at 2025-03-01. The copy was created on 2024-01-01, 425 days earlier, and is
    // past the 30 days; the original and the late one carry a creation time of the current second.
    // The age therefore comes from createdAt, and the deletion goes by the folder's name.
    p.RetentionDays = 30;
    ASSERT_TRUE(st.prefs.SavePreferences(p));
    EXPECT_EQ(st.svc->DeleteExpiredSessions(), std::vector<std::string>{copy});
    EXPECT_FALSE(fs::exists(st.root() + "/" + copy));
    EXPECT_EQ(*readFile(st.file(a)), original);
    EXPECT_TRUE(fileExists(st.file(late)));
}

TEST(SessionStore, ManySessionsLoadInParallelButLogInNameOrder) {
    Store st;
    std::vector<std::string> damaged;
    for (int i = 0; i < 300; ++i) {
        std::string id = strf("20250301-%06d", i);
        // Picks 5, 42, 79 and so on up to 264: eight damaged files among the 300, which leaves 292
        // to load. Number 123, read at the end, is not one of them.
        if (i % 37 == 5) {
            writeText(st.file(id), "{\"id\": 7}");
            damaged.push_back(id);
        } else {
            writeText(st.file(id), *encodeSession(sample(id, "session " + std::to_string(i))));
        }
    }
    LogCapture log;
    st.start();
    std::string text = log.text();
    size_t at = 0;
    // The damaged identifiers were collected in ascending order, so each message must be found
    // further along in the text than the one before. Messages written as parallel loads happen to
    // finish would break this.
    for (const auto& id : damaged) {
        size_t p = text.find("[Session] Failed to read session " + id + ": json: cannot unmarshal number into field "
                             "Session.id of type string");
        ASSERT_NE(p, std::string::npos) << id;
        EXPECT_GT(p, at) << "out of order: " << id;
        at = p;
    }
    EXPECT_NE(text.find(strf("[Session] Service started, loaded %zu sessions", 300 - damaged.size())),
              std::string::npos);
    EXPECT_EQ(st.svc->GetSession("20250301-000123")->Title, "session 123");
}

TEST(SessionStore, UnreadableSessionsDirectoryIsLoggedAndStartStillSucceeds) {
    Store st;
    // A plain file at this path makes opening or creating the directory fail for every user, root
    // included, which a permission bit would not.
    writeText(st.root(), "a file where the directory belongs");
    LogCapture log;
    st.start();
    EXPECT_NE(log.text().find("[Session] Failed to read sessions dir: open " + st.root() + ": not a directory"),
              std::string::npos);
    EXPECT_NE(log.text().find("[Session] Service started, loaded 0 sessions"), std::string::npos);

    auto created = st.svc->CreateSession("en");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "failed to create session dir: mkdir " + st.root() + ": not a directory");
    EXPECT_FALSE(st.svc->ListSessions("", "")->has_value());
}

TEST(SessionStore, CreatedSessionFileHasEmptyListsAndNoOptionalKeys) {
    Store st;
    st.start();
    // This mask would let through 0755 folders and 0644 files, so the 0700 and 0600 below can only
    // come from modes the service asks for itself. The mask belongs to the whole process and is
    // put back before the first ASSERT can leave the test.
    mode_t old = umask(022);
    LogCapture log;
    auto s = st.svc->CreateSession("de");
    umask(old);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, "20250301-140509");
    // The whole text is compared, so key order, the two-space indent, the lack of a final newline
    // and the absence of a "speakers" key are all fixed here. Empty tags and segments are written
    // as [].
    EXPECT_EQ(*readFile(st.file(s->ID)), R"({
  "id": "20250301-140509",
  "title": "",
  "summary": "",
  "tags": [],
  "language": "de",
  "createdAt": "2025-03-01T14:05:09.25+01:00",
  "updatedAt": "2025-03-01T14:05:09.25+01:00",
  "duration": 0,
  "audioPath": "",
  "segments": []
})");
    EXPECT_EQ(modeOf(st.root()), 0700u);
    EXPECT_EQ(modeOf(st.root() + "/" + s->ID), 0700u);
    EXPECT_EQ(modeOf(st.file(s->ID)), 0600u);
    EXPECT_NE(log.text().find("[Session] Created session: 20250301-140509"), std::string::npos);
    EXPECT_EQ(*st.svc->GetSession(s->ID), *s);
}

TEST(SessionStore, SessionsOfOneSecondGetDistinctDirectoriesInCreationOrder) {
    Store st;
    st.start();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(st.svc->CreateSession("en")->ID);
    // Another program (or a deleted session's leftovers) holds the next second's plain name.
    st.clock.seconds += 1;
    // An empty folder is enough to occupy a name: the next session becomes 20250301-140510-02
    // although no session of that second is in the index.
    fs::create_directories(st.root() + "/20250301-140510");
    ids.push_back(st.svc->CreateSession("en")->ID);
    st.clock.seconds += 1;
    ids.push_back(st.svc->CreateSession("en")->ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"20250301-140509", "20250301-140509-02", "20250301-140509-03",
                                             "20250301-140510-02", "20250301-140511"}));
    // A plain name sorts before the same name with a suffix, and -02 before -03, so name order
    // equals creation order.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (const auto& id : ids) EXPECT_TRUE(fileExists(st.file(id))) << id;
    // A deleted session's name is not handed out again within its second.
    st.clock.seconds += 1;
    std::string a = st.svc->CreateSession("en")->ID;
    // The delete removes the folder, so nothing on disk still holds 20250301-140512. The service
    // has to remember the name itself, and the next session of that second gets -02.
    ASSERT_TRUE(st.svc->DeleteSession(a));
    EXPECT_EQ(st.svc->CreateSession("en")->ID, a + "-02");
}

TEST(SessionStore, ManySessionsInOneSecondFromSeveralThreadsAreAllDistinct) {
    Store st;
    st.start();
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> ids;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The clock never moves here, so all 40 calls compete for names of one second. The set
            // below would shrink if two threads were given the same identifier, and the list would
            // be short if one record replaced another in the index.
            for (int i = 0; i < 10; ++i) {
                auto s = st.svc->CreateSession("en");
                ASSERT_TRUE(s);
                std::lock_guard g(mu);
                ids.push_back(s->ID);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), 40u);
    EXPECT_EQ((*st.svc->ListSessions("", ""))->size(), 40u);
}

TEST(SessionStore, GetSessionReadsASessionCopiedInAfterStart) {
    Store st;
    st.start();
    Session s = sample("20250305-090000", "copied in");
    writeText(st.file(s.ID), *encodeSession(s));
    // Listing works from the index alone and does not look at the folder again; only the
    // GetSession below brings the new file in.
    EXPECT_FALSE(st.svc->ListSessions("", "")->has_value());

    LogCapture log;
    auto got = st.svc->GetSession(s.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s);
    std::string text = log.text();
    EXPECT_NE(text.find("[Session] GetSession: not in memory, loading from disk: 20250305-090000"), std::string::npos);
    EXPECT_NE(text.find("[Session] GetSession: loaded from disk, id=20250305-090000 title=\"copied in\" segments=1"),
              std::string::npos);
    // Now indexed: listed, and the next read comes from memory.
    EXPECT_EQ((*st.svc->ListSessions("copied", ""))->size(), 1u);
    st.svc->GetSession(s.ID);
    EXPECT_NE(log.text().find("[Session] GetSession: found in memory, id=20250305-090000 title=\"copied in\" "
                              "segments=1 speakers=0"),
              std::string::npos);

    auto missing = st.svc->GetSession("20990101-000000");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "session not found: 20990101-000000");
    EXPECT_NE(log.text().find("[Session] GetSession: session not found on disk: 20990101-000000, err: open "),
              std::string::npos);
}

TEST(SessionStore, CallersGetCopiesAndSaveReplacesTheWholeRecord) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    Session copy = *st.svc->GetSession(s.ID);
    copy.Title = "changed only in the copy";
    EXPECT_EQ(st.svc->GetSession(s.ID)->Title, "");

    // One minute on, so UpdatedAt must become 14:06:09.25, stamped by the save, while CreatedAt
    // stays at 14:05:09.25.
    st.clock.seconds += 60;
    copy.Segments = std::vector<TranscriptSegment>{{"one", 0, 1.5, "speaker-0"}};
    copy.Tags.reset();  // the caller sends the whole record: an absent list is stored absent
    ASSERT_TRUE(st.svc->SaveSession(copy));
    Session stored = *st.svc->GetSession(s.ID);
    EXPECT_EQ(stored.Title, "changed only in the copy");
    EXPECT_EQ(formatRFC3339(stored.UpdatedAt), "2025-03-01T14:06:09.25+01:00");
    EXPECT_EQ(formatRFC3339(stored.CreatedAt), "2025-03-01T14:05:09.25+01:00");
    EXPECT_FALSE(stored.Tags.has_value());
    EXPECT_EQ(st.onDisk(s.ID), stored);
    // An absent list is written as null, where CreateSession's empty one is written as []. Reading
    // keeps the difference, or the comparison with the file above would fail.
    EXPECT_NE(readFile(st.file(s.ID))->find("\"tags\": null"), std::string::npos);
    // The JSON export is the file as written.
    EXPECT_EQ(*st.svc->ExportSession(s.ID, "json"), *readFile(st.file(s.ID)));
}

TEST(SessionStore, DeleteRemovesDirectoryAndIndexEntry) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    ASSERT_TRUE(SaveSamplesToWAV({0.1f, 0.2f}, *st.svc->GetSessionAudioPath(s.ID)));
    fs::create_directories(st.root() + "/" + s.ID + "/screen");
    writeText(st.root() + "/" + s.ID + "/screen/shot.png", "png");
    // A link inside points outside; deleting must not follow it.
    writeText(st.dir.path() + "/outside/keep.txt", "keep");
    fs::create_directory_symlink(st.dir.path() + "/outside", st.root() + "/" + s.ID + "/link");

    LogCapture log;
    ASSERT_TRUE(st.svc->DeleteSession(s.ID));
    EXPECT_FALSE(fs::exists(st.root() + "/" + s.ID));
    EXPECT_TRUE(fileExists(st.dir.path() + "/outside/keep.txt"));
    EXPECT_NE(log.text().find("[Session] Deleted session: " + s.ID), std::string::npos);
    EXPECT_FALSE(st.svc->ListSessions("", "")->has_value());
    EXPECT_FALSE(st.svc->GetSession(s.ID));

    // Deleting an unknown identifier counts as success, while reading one is an error.
    EXPECT_TRUE(st.svc->DeleteSession("20990101-000000"));  // never existed

    // A save that comes after the delete (a title generated meanwhile) brings nothing back.
    s.Title = "Generated title";
    auto late = st.svc->SaveSession(s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "session not found: " + s.ID);
    EXPECT_FALSE(fs::exists(st.root() + "/" + s.ID));
    EXPECT_FALSE(st.svc->GetSession(s.ID));
    // The index is rebuilt from the directory, so this shows that neither the delete nor the late
    // save left anything that loads as a session.
    st.restart();
    EXPECT_FALSE(st.svc->ListSessions("", "")->has_value());
}

TEST(SessionStore, SessionAudioIsReadOnlyFromTheSessionsOwnFolder) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    Session other = *st.svc->CreateSession("en");
    std::string own = *st.svc->GetSessionAudioPath(s.ID);
    std::string outside = st.dir.path() + "/elsewhere.wav";
    std::string neighbour = *st.svc->GetSessionAudioPath(other.ID);
    // All three files really exist and hold one sample, so a refusal below comes from where the
    // file lies and not from its absence.
    for (const auto& path : {own, outside, neighbour}) ASSERT_TRUE(SaveSamplesToWAV({0.5f}, path));
    fs::create_symlink(outside, st.root() + "/" + s.ID + "/link.wav");

    // The decision falls on the resolved path, not on its text. The second path contains ".." but
    // ends in the session's own folder and is allowed; the fifth begins with that folder's name
    // yet ends in the neighbour's; the last lies inside by name but leads out through the link.
    struct Case {
        std::string audioPath;
        bool allowed;
    } cases[] = {
        {own, true},
        {st.root() + "/" + s.ID + "/../" + s.ID + "/audio.wav", true},
        {outside, false},
        {neighbour, false},
        {st.root() + "/" + s.ID + "/../" + other.ID + "/audio.wav", false},
        {st.root() + "/" + s.ID + "/link.wav", false},  // a link inside pointing out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audioPath);
        s.AudioPath = c.audioPath;
        // The save accepts whatever audio path the record holds. The check is made when the audio
        // is loaded.
        ASSERT_TRUE(st.svc->SaveSession(s));
        auto r = st.svc->LoadSessionAudio(s.ID);
        if (c.allowed) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "session audio is outside the session's folder: " + c.audioPath);
        }
    }
}

// What the user recorded and said is theirs alone: owner-only folders and files, also
// for a folder an older version made wider, and also when XDG_CONFIG_HOME points
// elsewhere (the log goes there; the data stays in the home folder's .config/vesko).
TEST(SessionStore, PrivateFoldersAndFilesWhereverTheLogGoes) {
    for (bool xdgElsewhere : {false, true}) {
        SCOPED_TRACE(xdgElsewhere ? "XDG_CONFIG_HOME elsewhere" : "XDG_CONFIG_HOME unset");
        TempDir home;
        std::string conf = home.path() + "/.config/vesko";
        std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
        const char* xdg = getenv("XDG_CONFIG_HOME");
        // The text is copied because setenv may invalidate what getenv pointed to. Afterwards
        // `xdg` serves only as a flag for whether the variable was set, which decides between
        // restoring and unsetting it.
        std::string savedXdg = xdg ? xdg : "";
        setenv("HOME", home.path().c_str(), 1);
        if (xdgElsewhere) {
            setenv("XDG_CONFIG_HOME", (home.path() + "/xdg").c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        if (xdgElsewhere) {
            // An older version's folder, made wider.
            fs::create_directories(conf);
            // Only the second round starts with an existing folder, and it must be narrowed from
            // 0755 to 0700. In the first round the folder does not exist yet and has to be created
            // with the right mode.
            fs::permissions(conf, fs::perms(0755));
        }
        mode_t old = umask(022);
        {
            // Built without a directory, so the service works it out from the environment; the
            // variables must be set by now. The inner block ends both services before the
            // environment is put back.
            PreferencesService prefs;
            SessionService sessions(prefs);
            ASSERT_TRUE(sessions.ServiceStartup(std::stop_token{}));
            ASSERT_TRUE(prefs.SavePreferences(prefs.get()));
            Session s = *sessions.CreateSession("en");
            std::string wav = *sessions.GetSessionAudioPath(s.ID);
            ASSERT_TRUE(SaveSamplesToWAV({0.5f}, wav));
            ASSERT_TRUE(sessions.ServiceShutdown());
            EXPECT_EQ(prefs.configDir(), conf);
            EXPECT_EQ(modeOf(conf), 0700u);
            EXPECT_EQ(modeOf(conf + "/preferences.json"), 0600u);
            EXPECT_EQ(modeOf(conf + "/sessions"), 0700u);
            EXPECT_EQ(modeOf(conf + "/sessions/" + s.ID), 0700u);
            EXPECT_EQ(modeOf(conf + "/sessions/" + s.ID + "/session.json"), 0600u);
            EXPECT_EQ(modeOf(wav), 0600u);
        }
        umask(old);
        setenv("HOME", savedHome.c_str(), 1);
        if (xdg) {
            setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
}

TEST(SessionStore, UpdateDiarizationMergesByLongestOverlapAndWrites) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    s.Segments = std::vector<TranscriptSegment>{{"middle", 2.0, 5.0, ""}, {"late", 7.0, 8.0, "Anna"}};
    ASSERT_TRUE(st.svc->SaveSession(s));

    st.clock.seconds += 5;
    // The first segment runs from 2 to 5. With A (1 to 3) it shares 3 - 2 = 1 second, with B (2.5
    // to 6) it shares 5 - 2.5 = 2.5, so B wins although A starts earlier. The second segment
    // starts at 7, after both have ended, and keeps "Anna" even though the new speaker list does
    // not contain that name.
    std::vector<TranscriptSegment> diarized = {{"", 1.0, 3.0, "A"}, {"", 2.5, 6.0, "B"}};
    std::vector<Speaker> speakers = {{"A", "Speaker 1"}, {"B", "Speaker 2"}};
    ASSERT_TRUE(st.svc->UpdateDiarization(s.ID, diarized, speakers));

    Session got = *st.svc->GetSession(s.ID);
    ASSERT_EQ(got.Segments->size(), 2u);
    EXPECT_EQ((*got.Segments)[0].SpeakerID, "B");     // overlap 2.5 against 1.0
    EXPECT_EQ((*got.Segments)[1].SpeakerID, "Anna");  // no overlap: keeps its own
    EXPECT_EQ((*got.Segments)[0].Text, "middle");
    EXPECT_EQ(got.Speakers, speakers);
    EXPECT_EQ(formatRFC3339(got.UpdatedAt), "2025-03-01T14:05:14.25+01:00");
    EXPECT_EQ(st.onDisk(s.ID), got);

    // Only the index counts: a session on disk that was never read is not found.
    writeText(st.file("20250309-000000"), *encodeSession(sample("20250309-000000", "x")));
    auto r = st.svc->UpdateDiarization("20250309-000000", diarized, speakers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "session not found: 20250309-000000");
    EXPECT_EQ(st.onDisk("20250309-000000").Speakers.size(), 0u);
}

TEST(SessionStore, SessionAudioLoadsThroughItsPath) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    auto none = st.svc->LoadSessionAudio(s.ID);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "session has no saved audio");

    std::string path = *st.svc->GetSessionAudioPath(s.ID);
    EXPECT_EQ(path, st.root() + "/" + s.ID + "/audio.wav");
    ASSERT_TRUE(SaveSamplesToWAV({0.5f, -0.5f}, path));
    s.AudioPath = path;
    ASSERT_TRUE(st.svc->SaveSession(s));
    auto samples = st.svc->LoadSessionAudio(s.ID);
    ASSERT_TRUE(samples);
    // Samples are stored as 16-bit integers: 0.5 * 32767 = 16383.5 is cut towards zero to 16383,
    // and reading divides by 32767 again. The value that comes back is thus slightly below 0.5,
    // and the negative one mirrors it.
    EXPECT_EQ(*samples, (std::vector<float>{16383 / 32767.0f, -16383 / 32767.0f}));

    fs::remove(path);
    auto gone = st.svc->LoadSessionAudio(s.ID);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "failed to read WAV file: open " + path + ": no such file or directory");
    EXPECT_EQ(st.svc->LoadSessionAudio("20990101-000000").error().text(), "session not found: 20990101-000000");
}

TEST(SessionStore, FailedWriteKeepsTheOldFileAndTheNewRecordInMemory) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    std::string before = *readFile(st.file(s.ID));

    Session big = s;
    // The summary alone is over the 1024-byte limit set below, while the file from CreateSession
    // is well under it.
    big.Summary = std::string(4096, 'x');
    PipeLog log;
    // Declared outside the block so that the limit is lifted before anything is checked; a failed
    // check then reports and reads files under normal conditions.
    Result<void> r;
    {
        FileSizeLimit limit(1024);
        r = st.svc->SaveSession(big);
    }
    std::string text = log.finish();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(": file too large"), std::string::npos) << r.error().text();
    EXPECT_NE(text.find("[Session] SaveSession: write FAILED for " + s.ID + ": " + r.error().text()),
              std::string::npos)
        << text;
    // After a failed write the two sides differ on purpose: the file keeps its old bytes in full,
    // while memory holds the new record, so the user's change is still there to be read.
    EXPECT_EQ(*readFile(st.file(s.ID)), before);
    EXPECT_EQ(st.svc->GetSession(s.ID)->Summary, big.Summary);
    EXPECT_TRUE(leftovers(st.root()).empty());
}

TEST(SessionStore, FailedWriteOnCreateIndexesNothingAndLeavesNoDirectory) {
    Store st;
    st.start();
    Result<Session> r;
    {
        // No session file fits into 16 bytes, so the write fails after the folder has been made.
        // The folder must then be removed again; the sessions directory itself remains, and
        // is_empty below needs it to exist.
        FileSizeLimit limit(16);
        r = st.svc->CreateSession("en");
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(": file too large"), std::string::npos) << r.error().text();
    EXPECT_FALSE(st.svc->ListSessions("", "")->has_value());
    EXPECT_TRUE(fs::is_empty(st.root()));
}

TEST(SessionStore, KilledMidSaveLeavesTheOldFileOrTheNewOne) {
    Store st;
    st.start();
    Session s = *st.svc->CreateSession("en");
    std::random_device seed;
    std::mt19937 rng(seed());
    // Large enough for a save to take noticeable time, so that a kill has a fair chance of falling
    // inside one.
    constexpr size_t kSize = 256 * 1024;
    int laterVersions = 0;
    for (int round = 0; round < 12; ++round) {
        // A letter of its own for each round, "a" to "l" over the twelve, so text left from an
        // earlier round or a mixture of two cannot pass for this round's.
        const char letter = static_cast<char>('a' + round % 26);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child saves large versions as fast as it can until it is killed, and
            // says when the first one is on disk.
            close(ready[0]);
            logging::setStderrSink(fopen("/dev/null", "w"));
            // This service is never started and has an empty index. Its saves go through because
            // the session's folder exists, which is what a save requires.
            SessionService child(st.prefs);
            Session v = s;
            v.Summary = std::string(kSize, letter);
            for (int i = 0;; ++i) {
                v.Title = "v" + std::to_string(i);
                if (child.SaveSession(v) && i == 0) {
                    (void)!write(ready[1], "s", 1);
                    close(ready[1]);
                }
            }
        }
        // The parent must give up its copy of the write end. If the child died before its first
        // save, read() then returns 0 and the round fails with a message instead of hanging.
        close(ready[1]);
        char got = 0;
        const bool saved = read(ready[0], &got, 1) == 1;
        close(ready[0]);
        // A random moment after the first save: mostly in the middle of a later one.
        if (saved) usleep(rng() % 30000);
        // SIGKILL cannot be caught, so the child gets no chance to tidy up or finish a write. The
        // child is killed and reaped before the assertions, so a failing round leaves no process
        // behind.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(saved) << "round " << round << ": the child never saved";
        ASSERT_TRUE(WIFSIGNALED(status));
        Session onDisk = st.onDisk(s.ID);
        // This round's versions only, each one whole.
        ASSERT_EQ(onDisk.Title.rfind("v", 0), 0u) << onDisk.Title;
        EXPECT_EQ(onDisk.Summary, std::string(kSize, letter)) << "round " << round;
        laterVersions += onDisk.Title != "v0";
    }
    EXPECT_GT(laterVersions, 0) << "every kill came before the second save: the rounds tested one save only";
}

TEST(SessionStore, ConcurrentSavesListsAndMergesLoseNothing) {
    Store st;
    st.start();
    const std::string shared = st.svc->CreateSession("en")->ID;
    Session base = *st.svc->GetSession(shared);
    base.Segments = std::vector<TranscriptSegment>{{"a", 0, 1, ""}, {"b", 1, 2, ""}};
    ASSERT_TRUE(st.svc->SaveSession(base));

    constexpr int kWriters = 4, kRounds = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> tornReads{0};
    std::vector<std::thread> threads;
    logging::setStderrSink(fopen("/dev/null", "w"));
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::string own = "own-" + std::to_string(w);
            st.stored(own);
            for (int i = 0; i < kRounds; ++i) {
                Session mine = sample(own, "round " + std::to_string(i));
                ASSERT_TRUE(st.svc->SaveSession(mine));
                // Reading, changing and saving the shared session are separate steps, so another
                // writer's title or speakers may be overwritten in between. The test accepts that
                // and does not check which title won; it asks that file and index agree and that
                // each record is consistent.
                Session sh = *st.svc->GetSession(shared);
                sh.Title = "writer " + std::to_string(w) + " round " + std::to_string(i);
                ASSERT_TRUE(st.svc->SaveSession(sh));
                // The one detected stretch, 0 to 2, covers both segments, so a merge gives them
                // the same speaker, the only one in the new list.
                ASSERT_TRUE(st.svc->UpdateDiarization(shared, {{"", 0, 2, "S" + std::to_string(w)}},
                                                      {{"S" + std::to_string(w), "x"}}));
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                (void)st.svc->ListSessions("round", "");
                (void)st.svc->GetAllTags();
                // Reads the file directly and takes no lock of the service, so a file caught half
                // written would fail to decode and be counted.
                auto bytes = readFile(st.file(shared));
                if (!bytes || !decodeSession(*bytes)) ++tornReads;
            }
        });
    }
    // The writers are joined first and only then told apart from the readers by `stop`: the
    // readers loop until it is set, so joining them earlier would never return.
    for (auto& th : threads) th.join();
    stop = true;
    for (auto& th : readers) th.join();
    logging::setStderrSink(nullptr);

    EXPECT_EQ(tornReads.load(), 0);
    // Each file holds exactly what the index holds: no write overtook a later one.
    for (int w = 0; w < kWriters; ++w) {
        std::string own = "own-" + std::to_string(w);
        EXPECT_EQ(st.onDisk(own), *st.svc->GetSession(own));
        EXPECT_EQ(st.onDisk(own).Title, "round " + std::to_string(kRounds - 1));
    }
    Session finalShared = *st.svc->GetSession(shared);
    EXPECT_EQ(st.onDisk(shared), finalShared);
    EXPECT_EQ(finalShared.Speakers.size(), 1u);
    // Each writer's last call on the shared session is a merge, so whichever thread ends last, the
    // final record comes from one. Its speaker list and its segments must name the same speaker.
    EXPECT_EQ((*finalShared.Segments)[0].SpeakerID, finalShared.Speakers[0].ID);
    EXPECT_TRUE(leftovers(st.root()).empty());
    // A restart sees the same sessions.
    st.restart();
    EXPECT_EQ(*st.svc->GetSession(shared), finalShared);
    // Four sessions of the writers' own and the shared one make five.
    EXPECT_EQ((*st.svc->ListSessions("", ""))->size(), kWriters + 1u);
}

TEST(SessionStore, ThroughTheBridgeAsThePageCallsIt) {
    Store st;
    st.start();
    shell::Bridge bridge;
    bridge.bind(*st.svc);
    // Arguments travel as a JSON array and the reply comes back as JSON text:
    // {"ok":true,"result":...} on success, {"ok":false,"error":...} on failure. Both texts are
    // dereferenced unchecked, so a malformed one is a mistake in the test itself.
    auto call = [&](const std::string& method, const std::string& args) {
        return *parseJson(bridge.handleCall("SessionService", method, *parseJson(args)));
    };

    auto created = st.svc->CreateSession("en");  // a recording's or an import's, not the page's
    ASSERT_TRUE(created);
    Json s = parseJson(call("GetSession", Json::array({created->ID}).dump())["result"].dump()).value();
    EXPECT_EQ(s["tags"], Json::array());
    EXPECT_EQ(s["segments"], Json::array());
    EXPECT_FALSE(s.contains("speakers"));
    const std::string id = s["id"];

    s["title"] = "From the page";
    s["tags"] = Json::array({"Work"});
    s["segments"] = Json::parse(R"([{"text":"Agenda first","startTime":0,"endTime":2.5}])");
    Json args = Json::array({s});
    EXPECT_EQ(call("SaveSession", args.dump()), Json::parse(R"({"ok":true,"result":null})"));

    // Both filters ignore case: "AGENDA" matches the segment's "Agenda first", and "work" matches
    // the tag "Work".
    Json listed = call("ListSessions", R"(["AGENDA","work"])");
    ASSERT_EQ(listed["result"].size(), 1u);
    EXPECT_EQ(listed["result"][0]["title"], "From the page");
    // With no match this call gives null, because the list is absent, whereas ListSessionSummaries
    // further down gives []. The page has to handle both.
    EXPECT_EQ(call("ListSessions", R"(["nothing",""])"), Json::parse(R"({"ok":true,"result":null})"));
    // The list lines: the same session, its own keys in order, the segment hit as snippet and index.
    Json lines = call("ListSessionSummaries", R"(["AGENDA","work"])")["result"];
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    EXPECT_EQ(lines[0], Json::parse(R"({"id":")" + id + R"(","title":"From the page","createdAt":)" +
                                    s["createdAt"].dump() +
                                    R"(,"duration":0,"tags":["Work"],"speakerCount":0,"segmentCount":1,)"
                                    R"("snippet":"Agenda first","hitSegment":0})"));
    EXPECT_EQ(call("ListSessionSummaries", R"(["nothing",""])"), Json::parse(R"({"ok":true,"result":[]})"));
    EXPECT_EQ(call("GetAllTags", "[]"), Json::parse(R"({"ok":true,"result":["work"]})"));

    // What recording, generation and speaker detection write is theirs: the page cannot
    // call it, and what it can call says so.
    Json diarized = Json::array({id, Json::parse(R"([{"text":"","startTime":0,"endTime":3,"speakerId":"speaker-0"}])"),
                                 Json::parse(R"([{"id":"speaker-0","label":"Speaker 1"}])")});
    // All six get the same arguments, which suit only the first. The reply is still about the
    // name, so the refusal does not depend on the arguments fitting.
    for (const char* method : {"UpdateDiarization", "ApplyGeneration", "RenameSpeaker", "CreateSession",
                               "LoadSessionAudio", "GetSessionAudioPath"}) {
        EXPECT_EQ(call(method, diarized.dump()),
                  Json({{"ok", false}, {"error", "unknown method \"" + std::string(method) + "\" of SessionService"}}));
    }
    ASSERT_TRUE(st.svc->UpdateDiarization(id, {{"", 0, 3, "speaker-0"}}, {{"speaker-0", "Speaker 1"}}));
    Json got = call("GetSession", Json::array({id}).dump());
    EXPECT_EQ(got["result"]["segments"][0]["speakerId"], "speaker-0");
    EXPECT_EQ(got["result"]["speakers"][0]["label"], "Speaker 1");

    Json exported = call("ExportSession", Json::array({id, "json"}).dump());
    EXPECT_EQ(exported["result"].get<std::string>(), *readFile(st.file(id)));
    EXPECT_EQ(call("ExportSession", Json::array({id, "pdf"}).dump()),
              Json::parse(R"({"ok":false,"error":"unsupported export format: pdf"})"));
    // Taken as a folder name, ".." would lead out of the sessions directory to the configuration
    // directory. It is refused with an error, unlike a well-formed identifier that does not exist,
    // whose deletion succeeds.
    EXPECT_EQ(call("DeleteSession", R"([".."])"), Json::parse(R"({"ok":false,"error":"session not found: .."})"));
    EXPECT_EQ(call("DeleteSession", Json::array({id}).dump()), Json::parse(R"({"ok":true,"result":null})"));
    EXPECT_EQ(call("GetSession", Json::array({id}).dump()),
              Json::parse(R"({"ok":false,"error":"session not found: )" + id + R"("})"));
    EXPECT_TRUE(fs::is_empty(st.root()));
}
