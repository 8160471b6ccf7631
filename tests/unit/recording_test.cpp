// A recording's life over its seams: capture fed by the test into the real session store
// and a real audio.wav; the transcript checkpoints, the stop's order and its errors, and
// the recovery of recordings a crash cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/audio/audio_wav.h"
#include "services/recording/recording.h"
#include "services/sessions/session.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/permission_checks.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Looks at pred every 5 ms, and always at least once. The time is checked after pred, so a
// condition that comes true during the last sleep still counts. pred runs on the test's own thread
// and has to take whatever locks it needs.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Real preferences and a real session store over a temporary folder, with only the audio capture
// faked. Tests feed samples with audio.push and words with say, then look at the files the
// coordinator leaves behind.
class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        setPrefs([](Preferences& p) {
            p.SaveAudioEnabled = true;
            p.DiarizationEnabled = false;
        });
        openStore();
    }
    // Also stands for a new start of the program: calling it again drops the coordinator and the
    // store and loads the sessions from disk. The coordinator goes first because it was built over
    // the store that is replaced next.
    void openStore() {
        coordinator.reset();
        sessions = std::make_unique<SessionService>(prefs);
        ASSERT_TRUE(sessions->ServiceStartup({}));
        coordinator = std::make_unique<RecordingCoordinator>(prefs, audio, *sessions, kPeriod);
    }
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs.get();
        change(p);
        ASSERT_TRUE(prefs.SavePreferences(p));
    }
    // The callback hands out a copy of the transcript taken under the lock, so say may add words
    // while the coordinator asks for them. If the start fails, the failure is recorded and the id
    // is empty.
    std::string start() {
        auto s = coordinator->start("en", [this] {
            std::lock_guard l(mu);
            return transcript;
        });
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s ? s->ID : "";
    }
    // Changes memory only; the words reach session.json with a later checkpoint or the stop, so a
    // test that needs them on disk has to wait for them.
    void say(const std::string& text, double from, double to) {
        std::lock_guard l(mu);
        transcript.push_back({text, from, to, ""});
    }
    // Sets only the final transcript; everything else in StopSteps keeps its default.
    RecordingCoordinator::StopSteps steps() {
        RecordingCoordinator::StopSteps s;
        s.finalTranscript = [this] {
            std::lock_guard l(mu);
            return transcript;
        };
        return s;
    }
    std::string sessionDir(const std::string& id) { return dir.path() + "/sessions/" + id; }
    // Reads the file itself instead of asking the store, to see what the next start would find. A
    // missing or broken file is a test failure at once, so polling through this also checks that
    // session.json is complete at every look.
    Session onDisk(const std::string& id) {
        auto bytes = readFile(sessionDir(id) + "/session.json");
        EXPECT_TRUE(bytes) << id;
        auto s = decodeSession(bytes ? *bytes : "");
        EXPECT_TRUE(s) << id;
        return s ? *s : Session{};
    }
    size_t segmentsOnDisk(const std::string& id) {
        auto s = onDisk(id);
        return s.Segments ? s.Segments->size() : 0;
    }
    // As a kill leaves it: the file has its samples but a header of none, no stop ran.
    void crash() { coordinator.reset(); }

    // The time between checkpoints, short so that tests see several of them quickly.
    static constexpr std::chrono::milliseconds kPeriod{100};
    // Declared before prefs, which needs its path while being constructed, and for the same reason
    // destroyed after it.
    TempDir dir;
    PreferencesService prefs{dir.path()};
    asrtest::FakeAudio audio;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<RecordingCoordinator> coordinator;
    // Guards transcript, which the test writes and the coordinator reads through the callbacks.
    std::mutex mu;
    std::vector<TranscriptSegment> transcript;
};

}  // namespace

TEST_F(Recording, AudioGoesToTheSessionsFileAsItIsCapturedAndSegmentsWithinAPeriod) {
    std::string id = start();
    std::string wav = sessionDir(id) + "/audio.wav";
    EXPECT_EQ(audio.path(), wav);
    EXPECT_TRUE(fs::exists(sessionDir(id) + "/" + kRecordingMarker));
    audio.push(std::vector<float>(16000, 0.25f));
    // Each float becomes a 16-bit sample: 16000 samples make 32000 bytes after the header. There
    // is no wait here, so the bytes must be in the file when push returns.
    EXPECT_EQ(fs::file_size(wav), kWAVHeaderSize + 32000);

    say("first words", 0, 1);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return segmentsOnDisk(id) == 1; }));
    // One period, and room for a slow disk's atomic write.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPeriod + 900ms);
    EXPECT_EQ(onDisk(id).AudioPath, wav);
    EXPECT_FALSE(onDisk(id).Recovered);

    // Nothing new, nothing written.
    auto written = fs::last_write_time(sessionDir(id) + "/session.json");
    std::this_thread::sleep_for(4 * kPeriod);
    EXPECT_EQ(fs::last_write_time(sessionDir(id) + "/session.json"), written);

    say("second words", 1, 2);
    ASSERT_TRUE(waitFor([&] { return segmentsOnDisk(id) == 2; }));

    auto stopped = coordinator->stop(steps());
    ASSERT_TRUE(stopped) << stopped.error().message;
    // The result has three outcomes: an error, a success without a value when nothing was running,
    // and a success with the stopped session.
    ASSERT_TRUE(stopped->has_value());
    EXPECT_EQ((*stopped)->session.Segments->size(), 2u);
    EXPECT_FALSE(fs::exists(sessionDir(id) + "/" + kRecordingMarker));
    auto samples = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), 16000u);
    std::string json = readFile(sessionDir(id) + "/session.json").value_or("");
    EXPECT_EQ(json.find("recovered"), std::string::npos) << "the key is left out when false";

    // A second stop finds nothing running.
    auto again = coordinator->stop(steps());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

// The setting does not keep audio off the disk during a recording; it decides whether the file
// outlives the stop. The path is emptied along with it, so the record does not point at a deleted
// file.
TEST_F(Recording, WithAudioSavingOffTheFileGoesAtTheStop) {
    setPrefs([](Preferences& p) { p.SaveAudioEnabled = false; });
    std::string id = start();
    audio.push(std::vector<float>(8000, 0.1f));
    auto stopped = coordinator->stop(steps());
    ASSERT_TRUE(stopped && stopped->has_value());
    EXPECT_EQ((*stopped)->session.AudioPath, "");
    EXPECT_FALSE(fs::exists(sessionDir(id) + "/audio.wav"));
    EXPECT_FALSE(fs::exists(sessionDir(id) + "/" + kRecordingMarker));
}

// A save that fails is the stop's error; the audio and the marker stay, so the next
// start recovers the session with what the stop had.
TEST_F(Recording, AFailedSaveIsReportedAndTheNextStartRecoversTheSession) {
    // Saving is off because that is the harder case: a stop that succeeds deletes the audio, and
    // this one must not.
    setPrefs([](Preferences& p) { p.SaveAudioEnabled = false; });
    std::string id = start();
    audio.push(std::vector<float>(32000, 0.1f));
    say("do not lose me", 0, 2);
    ASSERT_TRUE(waitFor([&] { return segmentsOnDisk(id) == 1; }));
    // session.json cannot be replaced while a directory (not empty) stands in its place.
    std::string json = sessionDir(id) + "/session.json";
    fs::remove(json);
    fs::create_directories(json + "/blocked");

    auto stopped = coordinator->stop(steps());
    ASSERT_FALSE(stopped);
    // rfind from position 0 tests for a prefix; the cause follows it in the message.
    EXPECT_EQ(stopped.error().message.rfind("failed to save session: ", 0), 0u) << stopped.error().message;
    EXPECT_TRUE(fs::exists(sessionDir(id) + "/audio.wav")) << "kept although audio saving is off";
    EXPECT_TRUE(fs::exists(sessionDir(id) + "/" + kRecordingMarker));

    // Now there is no session.json at all, and the store has not been reopened, so the segment
    // checked below does not come from the old file. Recovery has to write the file anew.
    fs::remove_all(json);
    setPrefs([](Preferences& p) { p.SaveAudioEnabled = true; });
    LogCapture log;
    EXPECT_EQ(coordinator->recoverInterrupted(), std::vector<std::string>{id});
    Session s = onDisk(id);
    EXPECT_TRUE(s.Recovered);
    ASSERT_TRUE(s.Segments);
    EXPECT_EQ(s.Segments->size(), 1u);
    // 32000 samples at 16000 per second.
    EXPECT_DOUBLE_EQ(s.Duration, 2.0);
    EXPECT_NE(log.text().find("[Recording] Recovered session " + id + ": 2.0s of audio, 1 segments"), std::string::npos)
        << log.text();
}

TEST_F(Recording, AStartThatCannotCaptureLeavesNoFileBehind) {
    audio.startError = "no microphone";
    auto s = coordinator->start("en", [] { return std::vector<TranscriptSegment>{}; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "failed to start recording: no microphone");
    // Recovery finds nothing, so the failed start left no folder that looks like a recording cut
    // short.
    EXPECT_TRUE(coordinator->recoverInterrupted().empty());
}

// Recordings a kill cut short: the next start repairs the file, sets the duration from
// it, keeps the checkpointed segments and marks the session; one log line each.
TEST_F(Recording, RecoveryAfterACrash) {
    struct Case {
        const char* name;
        bool saveAudio;
        size_t samples;
        bool removeAudio;  // killed before the file existed
        size_t torn;       // bytes of a last sample written in part
    } cases[] = {
        {"audio kept", true, 48000, false, 0},
        {"half a sample at the end", true, 16000, false, 1},
        {"audio saving off", false, 48000, false, 0},
        {"no audio file", true, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setPrefs([&](Preferences& p) { p.SaveAudioEnabled = c.saveAudio; });
        {
            // The transcript outlives each round; without this the second case would begin with
            // the first one's segment and the counts of 1 would fail.
            std::lock_guard l(mu);
            transcript.clear();
        }
        std::string id = start();
        std::string wav = sessionDir(id) + "/audio.wav";
        audio.push(std::vector<float>(c.samples, 0.2f));
        say("before the crash", 0, 1);
        // The crash saves nothing, so only words already checkpointed can be recovered.
        ASSERT_TRUE(waitFor([&] { return segmentsOnDisk(id) == 1; }));
        crash();
        if (c.removeAudio) fs::remove(wav);
        // One stray byte after 16000 whole samples leaves 32001 bytes of audio; recovery must
        // still count 16000 samples, or 1.0 second.
        if (c.torn) {
            std::ofstream(wav, std::ios::app | std::ios::binary) << std::string(c.torn, '\x7f');
        }
        // Taken before recovery rewrites the record. Without an audio file there is nothing to
        // measure, and this value has to stay.
        double checkpointDuration = onDisk(id).Duration;

        LogCapture log;
        openStore();
        EXPECT_EQ(coordinator->recoverInterrupted(), std::vector<std::string>{id});
        Session s = onDisk(id);
        EXPECT_TRUE(s.Recovered);
        ASSERT_TRUE(s.Segments);
        EXPECT_EQ(s.Segments->size(), 1u);
        EXPECT_FALSE(fs::exists(sessionDir(id) + "/" + kRecordingMarker));
        // Measured even when audio saving is off: 48000 samples give 3.0 seconds, although the
        // file is gone afterwards.
        if (c.samples) {
            EXPECT_DOUBLE_EQ(s.Duration, static_cast<double>(c.samples) / 16000);
        } else {
            EXPECT_DOUBLE_EQ(s.Duration, checkpointDuration);
        }
        if (c.saveAudio && c.samples) {
            EXPECT_EQ(s.AudioPath, wav);
            auto loaded = LoadSamplesFromWAV(wav);
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->size(), c.samples);
        } else {
            EXPECT_EQ(s.AudioPath, "");
            EXPECT_FALSE(fs::exists(wav));
        }
        // The log gives the length of the audio found, not the session's duration: without a file
        // it says 0.0s while the record keeps its checkpointed duration.
        std::string line = strf("[Recording] Recovered session %s: %.1fs of audio, 1 segments", id.c_str(),
                                static_cast<double>(c.samples) / 16000);
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
        // Listed like any other, with the key in its file; a second start finds nothing more.
        auto listed = sessions->GetSession(id);
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->Recovered);
        EXPECT_NE(readFile(sessionDir(id) + "/session.json").value_or("").find("\"recovered\": true"), std::string::npos);
        EXPECT_TRUE(coordinator->recoverInterrupted().empty());
    }
}

namespace {

// Every file under root with what identifies it: kind, link target or contents.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string p = e.path().string();
        // Does not follow links, so a link is recorded by its target and not by what it points to.
        // A FIFO has to be sorted out before the branch that reads contents, since opening one
        // without a writer would block. The link count added for files shows when a hard link was
        // replaced by an equal copy: it drops from 2 to 1.
        auto st = e.symlink_status();
        if (fs::is_symlink(st)) out[p] = "link:" + fs::read_symlink(e.path()).string();
        else if (fs::is_fifo(st)) out[p] = "fifo";
        else if (fs::is_directory(st)) out[p] = "dir";
        else out[p] = "file:" + readFile(p).value_or("?") + strf(":links=%ju", static_cast<uintmax_t>(fs::hard_link_count(e.path())));
    }
    return out;
}

}  // namespace

// Session folders made by hand to look cut short: recovery repairs only an audio.wav of
// ours, writes only the folder's own session.json, and leaves every other file as it was.
TEST_F(Recording, CraftedSessionFoldersLeaveEveryOtherFileUnchanged) {
    // A finished session with its own audio and no marker. Recovery must neither list it nor
    // change it, though two of the cases below point at it.
    const std::string victim = "20260101-100000";
    Session other;
    other.ID = victim;
    other.Title = "someone else's";
    other.Segments = std::vector<TranscriptSegment>{};
    fs::create_directories(sessionDir(victim));
    writeText(sessionDir(victim) + "/session.json", *encodeSession(other));
    ASSERT_TRUE(SaveSamplesToWAV(std::vector<float>(1600, 0.3f), sessionDir(victim) + "/audio.wav"));
    writeText(dir.path() + "/outside.bin", "not a recording");

    struct Case {
        const char* name;
        std::function<void(const std::string& wav)> plant;  // makes the folder's audio.wav
        // Null means the folder's own id.
        const char* fileID;                                  // the id its session.json claims
        bool audioKept;
    } cases[] = {
        {"link to another session's audio",
         [&](const std::string& wav) { fs::create_symlink(sessionDir(victim) + "/audio.wav", wav); }, nullptr, false},
        {"link to a file outside", [&](const std::string& wav) { fs::create_symlink(dir.path() + "/outside.bin", wav); },
         nullptr, false},
        {"FIFO", [](const std::string& wav) { ASSERT_EQ(::mkfifo(wav.c_str(), 0600), 0); }, nullptr, false},
        {"another format", [](const std::string& wav) { writeText(wav, "ID3\x04" + std::string(200, 'm')); }, nullptr, false},
        {"another WAV layout",
         [](const std::string& wav) {
             // Only the lowest byte of the rate changes: 0x3E80, which is 16000, becomes 0x3E44,
             // which is 15940. That is enough for the file to count as another layout.
             std::string h = wavHeader(10);
             h[24] = '\x44';  // 44.1 kHz, not ours
             writeText(wav, h + std::string(20, '\x01'));
         },
         nullptr, false},
        {"hard link to a file outside",
         [&](const std::string& wav) { fs::create_hard_link(dir.path() + "/outside.bin", wav); }, nullptr, false},
        {"ours, but read-only and of another owner",
         [](const std::string& wav) {
             ASSERT_TRUE(SaveSamplesToWAV(std::vector<float>(3200, 0.1f), wav));
             // Only root may give a file away. For an ordinary user the file stays their own, and
             // mode 0444 alone stops the write.
             if (::geteuid() == 0) ASSERT_EQ(::chown(wav.c_str(), 65534, 65534), 0);  // nobody's
             fs::permissions(wav, fs::perms(0444));
         },
         nullptr, false},
        {"record naming another session", [](const std::string& wav) {
             ASSERT_TRUE(SaveSamplesToWAV(std::vector<float>(3200, 0.1f), wav));
         }, "20260101-100000", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives 20260102-100000 to 20260102-100007, a new folder per case. Earlier folders stay,
        // so each snapshot also covers what the previous cases left.
        const std::string id = strf("20260102-1000%02d", n++);
        const std::string folder = sessionDir(id);
        fs::create_directories(folder);
        Session crafted;
        crafted.ID = c.fileID ? c.fileID : id;
        crafted.Title = "crafted";
        crafted.Segments = std::vector<TranscriptSegment>{{"checkpointed words", 0, 1}};
        writeText(folder + "/session.json", *encodeSession(crafted));
        // This empty file is what makes the folder look cut short.
        writeText(folder + "/" + kRecordingMarker, "");
        c.plant(folder + "/audio.wav");
        // Taken after planting, so a difference can only come from reopening the store or from
        // recovery.
        auto before = snapshot(dir.path());

        LogCapture log;
        openStore();
        {
            // Root would open the 0444 file for writing regardless of its mode. The guard covers
            // this thread for the length of the block, and full rights are back for the snapshot
            // and for the next case.
            PermissionChecksApply checked;
            EXPECT_EQ(coordinator->recoverInterrupted(), std::vector<std::string>{id});
        }
        auto after = snapshot(dir.path());
        // Takes out what recovery may change: the folder's record, its marker, and the audio if it
        // is ours. Everything else must be equal, including a refused audio.wav, which has to stay
        // where it was.
        for (auto* m : {&before, &after}) {
            m->erase(folder + "/session.json");
            m->erase(folder + "/" + kRecordingMarker);
            if (c.audioKept) m->erase(folder + "/audio.wav");
        }
        EXPECT_EQ(after, before);
        Session s = onDisk(id);
        // The folder decides the id, not the file: in the last case the record claimed
        // 20260101-100000, and trusting it would have overwritten the other session.
        EXPECT_EQ(s.ID, id);
        EXPECT_TRUE(s.Recovered);
        ASSERT_TRUE(s.Segments);
        ASSERT_EQ(s.Segments->size(), 1u);
        EXPECT_EQ((*s.Segments)[0].Text, "checkpointed words");
        // Refused audio is dropped from the record only; the words survive without it.
        EXPECT_EQ(s.AudioPath, c.audioKept ? folder + "/audio.wav" : "");
        EXPECT_EQ(onDisk(victim), other);
        if (!c.audioKept) {
            EXPECT_NE(log.text().find("[Recording] Warning: " + folder + "/audio.wav is not a recording of ours"),
                      std::string::npos)
                << log.text();
        }
        // The folder is recovered; nothing is left to retry.
        EXPECT_TRUE(coordinator->recoverInterrupted().empty());
    }
}
