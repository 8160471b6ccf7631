// The store's edits on a real configuration directory: a generation stored and found by
// search, and the writers of one session (generation, speaker detection, a rename)
// landing together without undoing each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include "core/fsutil.h"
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

    Store() { EXPECT_TRUE(svc.ServiceStartup({})); }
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
