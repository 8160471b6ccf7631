// The live text of the utterance being spoken: the pacing of streaming texts (changes
// only, at most one per 100 ms, clears at once), the pacing of the offline re-decode (at
// the speech's start, then once a second, sooner until words show, slow decodes skip
// rounds), which samples the open utterance holds, and the whole over a scripted clock
// and decoder.
#include "services/speech/partial_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vesko;
using namespace std::chrono_literals;

namespace {

PartialClock::time_point at(std::chrono::milliseconds ms) { return PartialClock::time_point(ms); }

TEST(PartialTextPacer, ChangesGoOutAtMostEvery100ms) {
    struct Step {
        int ms;
        const char* text;
        std::optional<std::string> emitted;
    } steps[] = {
        {0, "", std::nullopt},               // nothing shown yet, nothing to say
        {100, "hel", "hel"},                 // first text at once
        {140, "hel", std::nullopt},          // unchanged
        {150, "hello", std::nullopt},        // changed, but only 50 ms after the last
        {199, "hello", std::nullopt},        // still inside the gap
        {200, "hello", "hello"},             // the held-back text goes out after it
        {300, "hello wor", "hello wor"},
        {400, "hello", "hello"},             // a recognizer may take words back
        {500, "", ""},                       // and drop all of them
        {600, "", std::nullopt},
    };
    PartialTextPacer pacer(100ms);
    for (const auto& s : steps) {
        EXPECT_EQ(pacer.offer(s.text, at(std::chrono::milliseconds(s.ms))), s.emitted) << s.ms << " ms";
    }
}

TEST(PartialTextPacer, ClearIsNeverHeldBackAndOnlySentWhenSomethingShows) {
    PartialTextPacer pacer(100ms);
    EXPECT_EQ(pacer.clear(), std::nullopt);
    EXPECT_EQ(pacer.offer("one", at(0ms)), "one");
    EXPECT_EQ(pacer.clear(), "");  // 0 ms after the text: still goes out
    EXPECT_EQ(pacer.clear(), std::nullopt);
    // The next utterance's text, even the same words, shows again once the gap is over.
    EXPECT_EQ(pacer.offer("one", at(50ms)), std::nullopt);
    EXPECT_EQ(pacer.offer("one", at(100ms)), "one");
}

TEST(RedecodePacer, AtTheStartThenOnceASecondOrSoonerUntilWordsSkippingRoundsAfterSlowDecodes) {
    struct Case {
        std::chrono::milliseconds took;
        bool gaveWords;
        std::chrono::milliseconds nextAfterStart;  // when the next decode is due
    } cases[] = {
        {0ms, true, 1000ms},    {200ms, true, 1000ms},  {500ms, true, 1000ms},   // keeps up: every second
        {501ms, true, 2000ms},  {900ms, true, 2000ms},  {1000ms, true, 2000ms},  // one round skipped
        {1400ms, true, 3000ms}, {2500ms, true, 5000ms},  // idle at least as long as it decoded
        {0ms, false, 300ms},    {150ms, false, 300ms},   // no words yet: the next round comes sooner
        {151ms, false, 600ms},  {400ms, false, 900ms},   // but the machine still idles as long
    };
    for (const auto& c : cases) {
        RedecodePacer pacer(1s, 300ms);
        ASSERT_TRUE(pacer.due(true, at(0ms)));  // speech begins: the first round at once
        pacer.decoded(at(0ms), c.took, c.gaveWords);
        EXPECT_FALSE(pacer.due(true, at(c.nextAfterStart - 1ms))) << c.took.count() << " ms " << c.gaveWords;
        EXPECT_TRUE(pacer.due(true, at(c.nextAfterStart))) << c.took.count() << " ms " << c.gaveWords;
    }
}

TEST(RedecodePacer, SilenceOrANewUtteranceStartsAtOnceAgain) {
    RedecodePacer pacer(1s, 300ms);
    EXPECT_FALSE(pacer.due(false, at(0ms)));
    EXPECT_FALSE(pacer.due(false, at(5000ms)));  // silence is never decoded
    EXPECT_TRUE(pacer.due(true, at(5000ms)));
    EXPECT_TRUE(pacer.due(true, at(5100ms)));  // a round not run yet stays due, once
    pacer.decoded(at(5100ms), 10ms, true);
    EXPECT_FALSE(pacer.due(true, at(5200ms)));
    EXPECT_FALSE(pacer.due(false, at(5500ms)));  // speech ended before its next round
    EXPECT_TRUE(pacer.due(true, at(6000ms)));
    pacer.decoded(at(6000ms), 10ms, true);
    EXPECT_FALSE(pacer.due(true, at(6900ms)));
    pacer.restart();
    EXPECT_TRUE(pacer.due(true, at(6900ms)));
}

std::vector<float> ramp(float from, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

TEST(OpenUtterance, HoldsTheSamplesSinceTheLastSegmentOrTheLeadInDuringSilence) {
    OpenUtterance open(4, 100);
    auto all = ramp(0, 30);  // sample i has the value i
    open.append(all.data(), 10);
    open.quiet();
    EXPECT_EQ(open.samples(), ramp(6, 4));  // silence: only the lead-in
    open.append(all.data() + 10, 10);
    EXPECT_EQ(open.samples(), ramp(6, 14));  // speech: lead-in and everything since
    open.ended(15);                           // a segment ended at position 15
    EXPECT_EQ(open.samples(), ramp(15, 5));
    open.ended(12);  // already gone: nothing changes
    EXPECT_EQ(open.samples(), ramp(15, 5));
    open.append(all.data() + 20, 10);
    open.ended(30);  // right at the end
    EXPECT_TRUE(open.samples().empty());
    open.ended(40);  // past the end
    EXPECT_TRUE(open.samples().empty());
}

TEST(OpenUtterance, KeepsTheLatestSamplesUpToItsLimit) {
    OpenUtterance open(4, 10);
    auto all = ramp(0, 25);
    open.append(all.data(), 8);
    open.append(all.data() + 8, 8);
    EXPECT_EQ(open.samples(), ramp(6, 10));
    open.append(all.data() + 16, 9);
    EXPECT_EQ(open.samples(), ramp(15, 10));
    open.ended(20);  // positions stay right after a trim
    EXPECT_EQ(open.samples(), ramp(20, 5));
    open.clear();
    EXPECT_TRUE(open.samples().empty());
}

// The whole, as the transcription task drives it: a cycle every 100 ms on a scripted clock.
class LiveText : public ::testing::Test {
protected:
    LivePartialText live{[this](const std::string& t) { emitted.push_back(t); }, [this] { return now; }};
    PartialClock::time_point now{};
    std::vector<std::string> emitted;
    std::vector<size_t> decodedSizes;
    std::string decoderSays = "hello world";
    std::chrono::milliseconds decodeTakes{10};

    // One offline cycle: 100 ms of samples through the detector, then the live text.
    // sound: the batch is not silence (by default, while the detector hears speech).
    void cycle(bool speaking, std::optional<uint64_t> segmentEnd = std::nullopt, std::optional<bool> sound = std::nullopt) {
        now += 100ms;
        std::vector<float> batch(1600, sound.value_or(speaking) ? 0.5f : 0.0f);
        live.detectorInput(batch.data(), batch.size());
        if (segmentEnd) live.detectorSegmentEnded(*segmentEnd);
        live.afterDetector(speaking, [&](const std::vector<float>& s) {
            decodedSizes.push_back(s.size());
            now += decodeTakes;
            return decoderSays;
        });
    }
};

TEST_F(LiveText, OfflineSpeechIsShownAtItsStartThenEverySecondAndClearedWhenItsSegmentIsOut) {
    for (int i = 0; i < 20; ++i) cycle(false);  // 2 s of silence
    EXPECT_TRUE(decodedSizes.empty());
    EXPECT_TRUE(emitted.empty());

    cycle(true);  // the detector hears speech
    // Decoded and shown in that same cycle: the half-second lead-in and what came since.
    EXPECT_EQ(decodedSizes, std::vector<size_t>{8000 + 1600});
    EXPECT_EQ(emitted, std::vector<std::string>{"hello world"});
    for (int i = 0; i < 24; ++i) cycle(true);  // 2.5 s of speech in all
    // Then 1 s and 2 s later, each time the whole utterance so far.
    std::vector<size_t> want = {8000 + 1600, 8000 + 11 * 1600, 8000 + 21 * 1600};
    EXPECT_EQ(decodedSizes, want);
    EXPECT_EQ(emitted, std::vector<std::string>{"hello world"});  // the same text once

    // The detector hands out the segment (ending at 4.5 s) and hears no more speech.
    cycle(false, 45 * 1600);
    EXPECT_EQ(emitted, (std::vector<std::string>{"hello world", ""}));
    for (int i = 0; i < 20; ++i) cycle(false);
    EXPECT_EQ(decodedSizes.size(), 3u);
    EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(LiveText, UntilWordsShowTheRoundsComeSooner) {
    decoderSays = "";  // the start of the speech says nothing yet
    cycle(true);
    cycle(true);
    cycle(true);
    EXPECT_EQ(decodedSizes, std::vector<size_t>{1600});
    decoderSays = "hello";
    cycle(true);  // 310 ms after the first round began
    EXPECT_EQ(decodedSizes, (std::vector<size_t>{1600, 4 * 1600}));
    EXPECT_EQ(emitted, std::vector<std::string>{"hello"});
    for (int i = 0; i < 9; ++i) cycle(true);  // words shown: the next round a second on
    EXPECT_EQ(decodedSizes.size(), 2u);
    cycle(true);
    EXPECT_EQ(decodedSizes.size(), 3u);
}

// The segment of an utterance is decoded in the cycle the detector closes it, before the
// live text; a round never runs in the silence the detector waits through before that
// cycle, so it never holds the segment up. The round it skipped is not made up for.
TEST_F(LiveText, NoRoundInTheSilenceBeforeTheSegmentSoItNeverDelaysIt) {
    for (int i = 0; i < 10; ++i) cycle(true);  // the round at the start
    ASSERT_EQ(decodedSizes.size(), 1u);
    cycle(true);  // and the one a second on
    ASSERT_EQ(decodedSizes.size(), 2u);
    for (int i = 0; i < 9; ++i) cycle(true);
    // The voice stops; the detector goes on hearing speech for its half-second of silence,
    // through the cycle where the next round falls due.
    for (int i = 0; i < 5; ++i) cycle(true, std::nullopt, false);
    EXPECT_EQ(decodedSizes.size(), 2u);
    cycle(false, 20 * 1600);  // the segment
    EXPECT_EQ(decodedSizes.size(), 2u);
    EXPECT_EQ(emitted, (std::vector<std::string>{"hello world", ""}));

    // A pause the detector bridges: the round that fell due in it runs at the first cycle
    // with sound again, once.
    for (int i = 0; i < 3; ++i) cycle(true);
    ASSERT_EQ(decodedSizes.size(), 3u);
    for (int i = 0; i < 12; ++i) cycle(true, std::nullopt, false);
    EXPECT_EQ(decodedSizes.size(), 3u);
    cycle(true);
    cycle(true);
    EXPECT_EQ(decodedSizes.size(), 4u);
}

TEST_F(LiveText, AnUtteranceRightAfterAnotherStartsFromTheEndOfTheFirst) {
    for (int i = 0; i < 15; ++i) cycle(true);
    ASSERT_EQ(emitted, std::vector<std::string>{"hello world"});
    ASSERT_EQ(decodedSizes.size(), 2u);
    // A segment ended at 1.2 s while the detector goes on hearing the next utterance: that
    // cycle's time is the segment's, the next one's first round comes with the next cycle.
    cycle(true, 12 * 1600);
    EXPECT_EQ(emitted, (std::vector<std::string>{"hello world", ""}));
    EXPECT_EQ(decodedSizes.size(), 2u);
    decoderSays = "second";
    cycle(true);
    ASSERT_EQ(decodedSizes.size(), 3u);
    EXPECT_EQ(decodedSizes[2], 5u * 1600);  // from 1.2 s to 1.7 s, nothing of the first
    EXPECT_EQ(emitted.back(), "second");
}

TEST_F(LiveText, WhatWouldNeverBecomeASegmentIsNotShown) {
    for (const char* said : {"", "   ", " Thanks for watching! ", "you"}) {
        decoderSays = said;
        for (int i = 0; i < 12; ++i) cycle(true);
        EXPECT_TRUE(emitted.empty()) << said;
        cycle(false);
    }
    decoderSays = "  spaced out  ";
    for (int i = 0; i < 11; ++i) cycle(true);
    EXPECT_EQ(emitted, std::vector<std::string>{"spaced out"});
    decoderSays = "thank you.";  // shown text turning into a stock phrase is taken back
    for (int i = 0; i < 10; ++i) cycle(true);
    EXPECT_EQ(emitted, (std::vector<std::string>{"spaced out", ""}));
}

TEST_F(LiveText, ASlowMachineDecodesLessOften) {
    decodeTakes = 700ms;  // more than half the interval: every other round
    for (int i = 0; i < 60; ++i) cycle(true);
    // Rounds at the start and then every 2 s of the clock, which the decodes themselves
    // advance.
    EXPECT_GE(decodedSizes.size(), 4u);
    EXPECT_LE(decodedSizes.size(), 5u);
    PartialClock::duration busy = decodeTakes * static_cast<int>(decodedSizes.size());
    EXPECT_LE(busy * 2, now - PartialClock::time_point{});
}

TEST_F(LiveText, StreamingTextsAndTheirEnd) {
    const struct {
        int afterMs;
        const char* text;
    } cycles[] = {{100, ""}, {100, "he"}, {100, "hello"}, {30, "hello wor"}, {100, "hello wor"}, {100, "hello world"}};
    for (const auto& c : cycles) {
        now += std::chrono::milliseconds(c.afterMs);
        live.streamingText(c.text);
    }
    // "he" is too short to trust; "hello wor" came 30 ms after "hello" and waits one cycle.
    EXPECT_EQ(emitted, (std::vector<std::string>{"hello", "hello wor", "hello world"}));
    live.utteranceEnded();  // the endpoint's segment replaces it
    live.utteranceEnded();
    live.streamingText("");
    EXPECT_EQ(emitted.back(), "");
    EXPECT_EQ(emitted.size(), 4u);
}

TEST_F(LiveText, StopClearsWhatIsShownAndResetForgetsTheLastRecording) {
    live.stop();
    EXPECT_TRUE(emitted.empty());
    for (int i = 0; i < 11; ++i) cycle(true);
    ASSERT_EQ(emitted.size(), 1u);
    live.stop();
    EXPECT_EQ(emitted, (std::vector<std::string>{"hello world", ""}));

    for (int i = 0; i < 5; ++i) cycle(true);
    live.reset();  // a new recording
    emitted.clear();
    decodedSizes.clear();
    cycle(true);
    ASSERT_EQ(decodedSizes.size(), 1u);
    EXPECT_EQ(decodedSizes[0], 1600u);  // nothing of the recording before
}

}  // namespace
