// Session retention over a clock the test moves: sessions older than the chosen number of
// days go at start and at each later look, the one being recorded never, 0 keeps all; ages
// count from the newest session at the latest, so a wrong clock deletes nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/fsutil.h"
#include "services/sessions/session.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

Timestamp at(const char* text) { return *parseRFC3339(text); }

struct Retention {
    TempDir dir;
    PreferencesService prefs{dir.path()};
    std::mutex mu;
    Timestamp now = at("2026-03-10T12:00:00+01:00");
    std::string recording;
    std::unique_ptr<SessionService> svc;

    explicit Retention(std::chrono::milliseconds period = 1h) {
        svc = std::make_unique<SessionService>(
            prefs,
            [this] {
                std::lock_guard l(mu);
                return now;
            },
            period);
        svc->setRecordingSession([this] {
            std::lock_guard l(mu);
            return recording;
        });
    }
    void setDays(int64_t days) {
        Preferences p = prefs.get();
        p.RetentionDays = days;
        ASSERT_TRUE(prefs.SavePreferences(p));
    }
    void add(const std::string& id, const char* created) {
        Session s;
        s.ID = id;
        s.Title = id;
        s.CreatedAt = at(created);
        std::filesystem::create_directories(dir.path() + "/sessions/" + id);  // as a recording made it
        ASSERT_TRUE(svc->SaveSession(s));
    }
    void setNow(const char* text) {
        std::lock_guard l(mu);
        now = at(text);
    }
    bool onDisk(const std::string& id) { return fileExists(dir.path() + "/sessions/" + id + "/session.json"); }
};

TEST(SessionRetention, DeletesOnlySessionsOlderThanTheChosenDays) {
    Retention r;
    r.add("older", "2026-03-03T11:59:59+01:00");     // 7 days and a second
    r.add("utc-older", "2026-03-03T10:59:00Z");      // the same instant rule across offsets
    r.add("exactly", "2026-03-03T12:00:00+01:00");   // 7 days to the second: kept
    r.add("recent", "2026-03-09T08:00:00+01:00");
    r.add("today", "2026-03-10T12:00:00+01:00");
    r.add("recording", "2026-01-01T00:00:00+01:00");
    r.recording = "recording";

    struct Case {
        int64_t days;
        std::vector<std::string> deleted;
    } cases[] = {
        {0, {}},
        {-3, {}},
        {7, {"older", "utc-older"}},
        {7, {}},
    };
    for (const auto& c : cases) {
        r.setDays(c.days);
        LogCapture log;
        EXPECT_EQ(r.svc->DeleteExpiredSessions(), c.deleted) << c.days;
        for (const auto& id : c.deleted) {
            EXPECT_FALSE(r.onDisk(id)) << id;
            EXPECT_NE(log.text().find("[Session] Retention: deleted session " + id + ", older than 7 days"),
                      std::string::npos)
                << log.text();
        }
    }
    for (const char* id : {"exactly", "recent", "today", "recording"}) EXPECT_TRUE(r.onDisk(id)) << id;
    auto listed = r.svc->ListSessions("", "");
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->size(), 4u);

    // Once the recording has ended, its session is judged like any other.
    r.recording = "";
    EXPECT_EQ(r.svc->DeleteExpiredSessions(), std::vector<std::string>{"recording"});
}

TEST(SessionRetention, RunsAtStartAndThenEveryPeriod) {
    Retention r(50ms);
    r.add("old", "2026-03-01T12:00:00+01:00");
    r.add("young", "2026-03-09T12:00:00+01:00");
    r.setDays(2);
    // A fresh service over the same directory finds both at start.
    Retention* base = &r;
    SessionService svc(
        base->prefs,
        [base] {
            std::lock_guard l(base->mu);
            return base->now;
        },
        50ms);
    svc.setRecordingSession([] { return std::string(); });
    ASSERT_TRUE(svc.ServiceStartup({}));
    auto waitGone = [&](const std::string& id) {
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
            if (!r.onDisk(id)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(waitGone("old"));
    EXPECT_TRUE(r.onDisk("young"));
    // Three days later, once a newer recording exists, the next look takes the other one.
    r.setNow("2026-03-13T12:00:01+01:00");
    std::filesystem::create_directories(r.dir.path() + "/sessions/fresh");
    Session fresh;
    fresh.ID = "fresh";
    fresh.CreatedAt = at("2026-03-13T12:00:00+01:00");
    ASSERT_TRUE(svc.SaveSession(fresh));
    EXPECT_TRUE(waitGone("young"));
    EXPECT_TRUE(r.onDisk("fresh"));
    ASSERT_TRUE(svc.ServiceShutdown());
}

// Values past the range (from an edited file, or days x 86400 past 64 bits) and a clock
// that is wrong either way never delete more than the right time and a sane value would.
TEST(SessionRetention, OutOfRangeValuesAndWrongClocksDeleteNothingExtra) {
    struct Case {
        const char* name;
        int64_t days;
        const char* now;
        std::vector<std::string> deleted;
        const char* logged = nullptr;
    } cases[] = {
        {"0 keeps all", 0, "2026-03-10T12:00:00+01:00", {}},
        {"-1 keeps all", -1, "2026-03-10T12:00:00+01:00", {}},
        {"30 days", 30, "2026-03-10T12:00:00+01:00", {"a-2025"}},
        {"36,500 days", 36500, "2026-03-10T12:00:00+01:00", {}},
        {"10^15 days is 36,500", 1000000000000000, "2026-03-10T12:00:00+01:00", {}},
        // Set forward ten years: only what was already due by the newest session goes.
        {"clock set forward", 30, "2036-03-10T12:00:00+01:00", {"a-2025"}},
        // Set back below the newest session: its clock judges nothing.
        {"clock set back", 30, "2026-03-01T12:00:00+01:00", {},
         "[Session] Retention: Warning: session c-today was created after now (2026-03-01T12:00:00+01:00); nothing deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Retention r;
        r.add("a-2025", "2025-12-01T12:00:00+01:00");
        r.add("b-week", "2026-03-03T12:00:00+01:00");
        r.add("c-today", "2026-03-10T11:00:00+01:00");
        r.setDays(c.days);
        r.setNow(c.now);
        LogCapture log;
        EXPECT_EQ(r.svc->DeleteExpiredSessions(), c.deleted);
        for (const char* id : {"a-2025", "b-week", "c-today"}) {
            bool gone = std::find(c.deleted.begin(), c.deleted.end(), id) != c.deleted.end();
            EXPECT_EQ(r.onDisk(id), !gone) << id;
        }
        if (c.logged) EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

}  // namespace
