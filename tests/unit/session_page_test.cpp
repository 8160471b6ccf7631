// The sessions list a page at a time: pages agree with the whole list, search keeps up
// with saves, corrections and deletions while queries are typed key by key, a search
// that a newer one supersedes ends, and the index loads in the background while a
// recording can start.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <thread>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/sessions/session.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

Timestamp at(int minute) { return *parseRFC3339(strf("2025-03-01T10:%02d:00Z", minute)); }

Session sessionOf(const std::string& id, int minute, std::vector<std::string> texts, std::string title = "") {
    Session s;
    s.ID = id;
    s.Title = std::move(title);
    s.CreatedAt = at(minute);
    s.Tags = std::vector<std::string>{minute % 2 ? "odd" : "even"};
    std::vector<TranscriptSegment> segs;
    for (auto& x : texts) segs.push_back({x, 0, 1, "speaker-0"});
    s.Segments = std::move(segs);
    return s;
}

struct Store {
    TempDir dir;
    PreferencesService prefs{dir.path()};
    SessionService svc{prefs};

    std::string root() const { return dir.path() + "/sessions"; }
    void save(const Session& s) {
        std::filesystem::create_directories(root() + "/" + s.ID);
        ASSERT_TRUE(svc.SaveSession(s));
    }
    // The page's lines as records, and how many match.
    std::pair<std::vector<SessionSummary>, size_t> page(const std::string& q, const std::string& tag, int64_t offset,
                                                        int64_t limit) {
        auto r = svc.ListSessionPage(q, tag, offset, limit);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        if (!r) return {};
        auto parsed = parseJson(r->json);
        EXPECT_TRUE(parsed && parsed->is_object()) << r->json;
        EXPECT_EQ((*parsed)["total"].get<size_t>(), r->total);
        EXPECT_EQ((*parsed)["offset"].get<int64_t>(), offset);
        SessionSummaryList items{encodeJson((*parsed)["items"], -1)};
        auto lines = items.items();
        EXPECT_TRUE(lines);
        return {lines ? *lines : std::vector<SessionSummary>{}, r->total};
    }
    std::vector<std::string> ids(const std::string& q) {
        std::vector<std::string> out;
        for (auto& l : page(q, "", 0, 1000).first) out.push_back(l.ID);
        return out;
    }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST(SessionPage, PagesCutTheWholeListWithItsSnippetsAndHitSegments) {
    Store st;
    for (int i = 0; i < 45; ++i) {
        st.save(sessionOf(strf("s%02d", i), i, {"nothing here", i % 3 ? "we talked about the budget" : "lunch"}));
    }
    for (const std::string q : {"", "budget", "lunch", "s0"}) {
        auto whole = st.svc.ListSessionSummaries(q, "odd");
        ASSERT_TRUE(whole);
        auto expected = *whole->items();
        std::vector<SessionSummary> paged;
        size_t total = 0;
        for (int64_t offset = 0; offset < 60; offset += 10) {
            auto [lines, n] = st.page(q, "odd", offset, 10);
            total = n;
            EXPECT_LE(lines.size(), 10u);
            paged.insert(paged.end(), lines.begin(), lines.end());
        }
        EXPECT_EQ(total, expected.size()) << q;
        EXPECT_EQ(paged, expected) << q;
    }
    auto [lines, total] = st.page("budget", "", 0, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(total, 30u);
    EXPECT_EQ(lines[0].ID, "s44");
    EXPECT_EQ(lines[0].Snippet, "we talked about the budget");
    EXPECT_EQ(lines[0].HitSegment, 1);
    EXPECT_TRUE(st.page("budget", "", 100, 10).first.empty());
    EXPECT_EQ(st.page("budget", "", 100, 10).second, 30u);

    auto bad = st.svc.ListSessionPage("", "", -1, 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid page: offset -1, limit 10");
}

// Each step changes the sessions, then a query is typed key by key and taken back: a
// search that narrows an earlier one must still see every change.
TEST(SessionPage, SearchKeepsUpWithSavesCorrectionsAndDeletions) {
    Store st;
    st.save(sessionOf("a", 1, {"alpha budget"}));
    st.save(sessionOf("b", 2, {"beta budget review"}));
    st.save(sessionOf("c", 3, {"gamma"}));
    auto typed = [&](const std::string& q) {
        std::vector<Ids> each;
        for (size_t n = 1; n <= q.size(); ++n) each.push_back(st.ids(q.substr(0, n)));
        for (size_t n = q.size() - 1; n >= 1; --n) each.push_back(st.ids(q.substr(0, n)));
        return each;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        Ids budget, budgetR;
    };
    const Step steps[] = {
        {"as saved", [] {}, {"b", "a"}, {"b"}},
        {"a save", [&] { st.save(sessionOf("c", 3, {"gamma", "the budget rocks"})); }, {"c", "b", "a"}, {"c", "b"}},
        {"a correction",
         [&] { ASSERT_TRUE(st.svc.UpdateSegmentText("b", 0, "beta plan")); },
         {"c", "a"},
         {"c"}},
        {"a title", [&] { st.save(sessionOf("d", 4, {}, "Budget Report")); }, {"d", "c", "a"}, {"d", "c"}},
        {"a deletion", [&] { ASSERT_TRUE(st.svc.DeleteSession("c")); }, {"d", "a"}, {"d"}},
    };
    for (const Step& s : steps) {
        s.change();
        auto keys = typed("budget r");
        EXPECT_EQ(keys[5], s.budget) << s.what;
        EXPECT_EQ(keys[7], s.budgetR) << s.what;
        EXPECT_EQ(keys.back(), st.ids("b")) << s.what;
        EXPECT_EQ(st.ids("budget"), s.budget) << s.what;
        EXPECT_EQ(st.ids("budget r"), s.budgetR) << s.what;
    }
}

TEST(SessionPage, ACancelledSearchGivesNothingAndCachesNothing) {
    SessionIndex idx;
    for (int i = 0; i < 600; ++i) idx.put(SessionIndex::makeEntry(sessionOf(strf("s%03d", i), i % 60, {"budget"})));
    size_t total = 0;
    EXPECT_FALSE(idx.page("budget", "", 0, 10, [] { return true; }, total));
    auto page = idx.page("budget", "", 0, 10, [] { return false; }, total);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 600u);
    EXPECT_EQ(page->count, 10u);
    EXPECT_EQ(total, 600u);
}

namespace {

// A session file that is a named pipe: the load that opens it waits until the case
// writes it, so the case sees the service before its index is loaded.
class GatedSession {
public:
    GatedSession(const std::string& root, const Session& s) : path_(root + "/" + s.ID + "/session.json") {
        std::filesystem::create_directories(root + "/" + s.ID);
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        body_ = encodeJson(toJson(s));
    }
    // Lets the load read it; also on the way out of a failed case, so that no load waits.
    void open() {
        if (opened_) return;
        opened_ = true;
        int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, body_.data(), body_.size()), static_cast<ssize_t>(body_.size()));
        ::close(fd);
    }
    ~GatedSession() { open(); }

private:
    std::string path_, body_;
    bool opened_ = false;
};

bool waitForLog(LogCapture& log, const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.text().find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(SessionPage, BeforeTheIndexIsLoadedListsWaitARecordingStartsAndANewerSearchWins) {
    Store st;
    st.save(sessionOf("20250301-100100", 1, {"old budget"}));
    GatedSession gate(st.root(), sessionOf("20250301-100200", 2, {"gated budget"}));
    SessionService svc(st.prefs);
    LogCapture log;
    ASSERT_TRUE(svc.ServiceStartup({}));  // returns with the load waiting at the gate

    // A recording starts, and a session is read from its file, meanwhile.
    auto created = svc.CreateSession("en");
    ASSERT_TRUE(created);
    auto old = svc.GetSession("20250301-100100");
    ASSERT_TRUE(old);
    EXPECT_EQ((*old->Segments)[0].Text, "old budget");

    auto first = std::async(std::launch::async, [&] { return svc.ListSessionPage("budget", "", 0, 10); });
    ASSERT_TRUE(waitForLog(log, "ListSessionPage called: query=\"budget\""));
    auto second = std::async(std::launch::async, [&] { return svc.ListSessionPage("old", "", 0, 10); });
    ASSERT_TRUE(waitForLog(log, "ListSessionPage called: query=\"old\""));
    auto tags = std::async(std::launch::async, [&] { return svc.GetAllTags(); });
    // Nothing can answer before the load: it has not read every session yet.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(log.text().find("Service started, loaded"), std::string::npos);

    gate.open();
    auto superseded = first.get();
    ASSERT_FALSE(superseded);
    EXPECT_EQ(superseded.error().text(), "search superseded by a newer one");
    auto latest = second.get();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->total, 1u);
    EXPECT_EQ(*tags.get(), (std::vector<std::string>{"even", "odd"}));
    // Whether the load met the new session's folder depends on when it listed them.
    EXPECT_NE(log.text().find("[Session] Service started, loaded "), std::string::npos);

    auto all = svc.ListSessions("", "");
    ASSERT_TRUE(all && *all);
    std::vector<std::string> ids;
    for (auto& s : **all) ids.push_back(s->ID);
    EXPECT_EQ(ids, (Ids{created->ID, "20250301-100200", "20250301-100100"}));
    ASSERT_TRUE(svc.ServiceShutdown());
}

TEST(SessionPage, ASaveDuringTheLoadIsKeptOverWhatTheLoadRead) {
    Store st;
    // Read in name order: the load reads this one, then waits at the gate.
    Session s = sessionOf("20250301-100100", 1, {"as on disk"});
    st.save(s);
    GatedSession gate(st.root(), sessionOf("20250301-100200", 2, {"gated"}));
    SessionService svc(st.prefs);
    ASSERT_TRUE(svc.ServiceStartup({}));
    s.Segments = std::vector<TranscriptSegment>{{"saved meanwhile", 0, 1, "speaker-0"}};
    ASSERT_TRUE(svc.SaveSession(s));
    gate.open();
    svc.waitUntilIndexed();
    auto found = svc.ListSessions("meanwhile", "");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((**found).size(), 1u);
    EXPECT_FALSE(svc.ListSessions("as on disk", "")->has_value());
    ASSERT_TRUE(svc.ServiceShutdown());
}
