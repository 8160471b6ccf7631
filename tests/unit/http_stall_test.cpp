// The download stall limit: 60 s in the shipped program; the environment may shorten it
// only under test automation, and only with a whole positive number of seconds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/http.h"
#include "tests/unit/test_util.h"

using namespace vesko;

TEST(DownloadStallLimit, OnlyTestAutomationMayShortenIt) {
    struct Case {
        const char* automation;  // nullptr: unset
        const char* limit;
        long long seconds;
    } cases[] = {
        {nullptr, nullptr, 60}, {nullptr, "2", 60}, {"0", "2", 60}, {"1", nullptr, 60}, {"1", "2", 2},
        {"1", "0", 60},         {"1", "-5", 60},    {"1", "2s", 60}, {"1", "", 60},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("VESKO_AUTOMATION", c.automation ? std::optional<std::string>(c.automation) : std::nullopt);
        env.set("VESKO_STALL_LIMIT_SECONDS", c.limit ? std::optional<std::string>(c.limit) : std::nullopt);
        EXPECT_EQ(downloadStallLimit().count(), c.seconds)
            << (c.automation ? c.automation : "unset") << " " << (c.limit ? c.limit : "unset");
    }
    // A client gets the limit only when asked for it.
    EXPECT_EQ(HttpClient().stallLimit().count(), 0);
    EXPECT_EQ(HttpClient().withStallLimit(std::chrono::seconds(60)).stallLimit().count(), 60);
}
