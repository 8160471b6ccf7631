// When another program's microphone stream starts and ends a meeting, on a clock of the
// test's own; which streams count; the ignore list.
#include <gtest/gtest.h>

#include "services/meetings/meeting_decision.h"
#include "services/meetings/meeting_watch.h"

using namespace vesko;
using namespace vesko::meetings;
using namespace std::chrono_literals;
using Clock = Decision::Clock;

namespace {

Change started(const std::string& app) { return {Change::Started, app}; }
Change ended(const std::string& app) { return {Change::Ended, app}; }

}  // namespace

// Each step: streams open and close at a time, then the changes update() gives then.
TEST(MeetingDecision, AProgramsMeetingStartsAfterItsStreamLivedThreeSecondsAndEndsWithItsLastStream) {
    struct Step {
        double at;  // seconds
        // Stream index and program name; the index alone identifies the stream when it closes.
        std::vector<std::pair<uint32_t, std::string>> open;
        std::vector<uint32_t> close;
        // An empty list is a check too: a meeting already told must not be told again while its
        // stream stays open.
        std::vector<Change> want;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a stream that lives on",
         {{0, {{1, "Zoom"}}, {}, {}}, {2.9, {}, {}, {}}, {3.0, {}, {}, {started("Zoom")}}, {10, {}, {}, {}},
          {11, {}, {1}, {ended("Zoom")}}, {12, {}, {}, {}}}},
        {"a probe under three seconds says nothing",
         {{0, {{1, "Chromium"}}, {}, {}}, {2.5, {}, {1}, {}}, {4, {}, {}, {}}}},
        {"a second stream keeps the meeting",
         {{0, {{1, "Zoom"}}, {}, {}}, {3, {{2, "Zoom"}}, {}, {started("Zoom")}}, {5, {}, {1}, {}},
          {9, {}, {2}, {ended("Zoom")}}}},
        {"a stream reopened at once keeps the meeting, however young",
         {{0, {{1, "Zoom"}}, {}, {}}, {4, {}, {}, {started("Zoom")}}, {5, {{2, "Zoom"}}, {1}, {}},
          {6, {}, {2}, {ended("Zoom")}}}},
        {"two programs, each its own meeting",
         {{0, {{1, "Zoom"}}, {}, {}}, {1, {{2, "Firefox"}}, {}, {}}, {3, {}, {}, {started("Zoom")}},
          {4, {}, {1}, {started("Firefox"), ended("Zoom")}}}},
        {"a stream told again keeps the time it opened",
         {{0, {{1, "Zoom"}}, {}, {}}, {2, {{1, "Zoom"}}, {}, {}}, {3, {}, {}, {started("Zoom")}}}},
        {"a closed stream the decision never saw changes nothing", {{0, {}, {7}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Decision, so no stream or meeting carries over from the one
        // before.
        Decision d;
        Clock::time_point t0{};
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.at);
            // Time is computed from the step and never read from a real clock, which lets 2.9 and
            // 3.0 probe both sides of the limit; exactly three seconds already counts.
            auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
            // Opens go in before closes, and update() runs once after both. In the reopened case
            // stream 2 arrives at 5 as stream 1 leaves, so the program still holds a stream and
            // nothing is reported; the end comes at 6, though stream 2 lived only one second.
            for (const auto& [index, app] : s.open) d.opened(now, index, app);
            for (uint32_t index : s.close) d.closed(index);
            // The order of changes within one update is compared as well: at 4, Firefox (opened at
            // 1) starts before Zoom's end is listed.
            EXPECT_EQ(d.update(now), s.want);
        }
    }
}

TEST(MeetingDecision, TellsWhenItNextHasSomethingToSayAndWhoHoldsAStream) {
    Decision d;
    Clock::time_point t0{};
    EXPECT_FALSE(d.nextDue());
    d.opened(t0 + 1s, 1, "Zoom");
    d.opened(t0 + 2s, 2, "Firefox");
    // The earliest pending start wins: Zoom opened at 1 s and is due at 4 s, Firefox at 2 s and
    // due at 5 s.
    EXPECT_EQ(d.nextDue(), t0 + 4s);
    // A stream is held from the moment it opens, before its meeting has started.
    EXPECT_TRUE(d.holds("Zoom"));
    EXPECT_EQ(d.update(t0 + 4s), std::vector<Change>{started("Zoom")});
    EXPECT_EQ(d.nextDue(), t0 + 5s);  // Zoom's meeting is told already
    d.closeAll();
    EXPECT_FALSE(d.holds("Zoom"));
    // Zoom's end is still untold here, yet nothing is due: an end waits for the next update() and
    // is not announced by nextDue().
    EXPECT_FALSE(d.nextDue());
    // Firefox was due at 5 s but closed before any update saw it that old, so it gets neither a
    // start nor an end.
    EXPECT_EQ(d.update(t0 + 6s), std::vector<Change>{ended("Zoom")});
}

TEST(MeetingDecision, OnlyAnotherProgramsStreamOnAMicrophoneCounts) {
    struct Case {
        const char* name;
        capture::RecordStreamInfo stream;
        std::optional<std::string> want;
    } cases[] = {
        {"a program on the microphone", {1, "Zoom", "zoom", "77", true, false}, "Zoom"},
        {"no application name: its binary", {1, "", "parecord", "77", true, false}, "parecord"},
        {"no pid said", {1, "Zoom", "", "", true, false}, "Zoom"},
        {"ours", {1, "Vesko", "vesko", "42", true, false}, std::nullopt},
        {"on a monitor", {1, "OBS", "obs", "77", true, true}, std::nullopt},
        {"the server's own loopback", {1, "Loopback", "", "", false, false}, std::nullopt},
        {"nameless", {1, "", "", "77", true, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "42" stands for our own process id, which rules out the stream carrying it; a stream
        // with an empty id still counts.
        EXPECT_EQ(countingProgram(c.stream, "42"), c.want);
    }
}

TEST(MeetingDecision, IgnoreListMatchesNamesInAnyCase) {
    std::vector<std::string> ignored = {"Firefox", "ZOOM VoiceEngine", "Jitsi Ä"};
    EXPECT_TRUE(isIgnored(ignored, "Firefox"));
    EXPECT_TRUE(isIgnored(ignored, "firefox"));
    EXPECT_TRUE(isIgnored(ignored, "zoom voiceengine"));
    // Ä and ä are two-byte characters in UTF-8, so folding ASCII letters alone would not match
    // them.
    EXPECT_TRUE(isIgnored(ignored, "jitsi ä"));
    // The whole name has to match; a listed name that is only a prefix ignores nothing.
    EXPECT_FALSE(isIgnored(ignored, "Firefox Nightly"));
    EXPECT_FALSE(isIgnored({}, "Firefox"));
}
