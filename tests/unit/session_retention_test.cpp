// Session retention over a clock the test moves: sessions older than the chosen number of
// days go at start and at each later look, the one being recorded never, 0 keeps all.
#include <gtest/gtest.h>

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
    for (const char* id : {"exactly", "recent", "recording"}) EXPECT_TRUE(r.onDisk(id)) << id;
    auto listed = r.svc->ListSessions("", "");
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->size(), 3u);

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
    // Three days later the next look takes the other one.
    r.setNow("2026-03-13T12:00:01+01:00");
    EXPECT_TRUE(waitGone("young"));
    ASSERT_TRUE(svc.ServiceShutdown());
}

}  // namespace
