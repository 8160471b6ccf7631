// When the warnings about missed sound are raised and cleared, on a clock of the test's own,
// and which outputs count as playing.
#include "services/audio/sound_warnings.h"

#include <gtest/gtest.h>

#include "services/audio/audio.h"
#include "services/audio/sound_watch.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace vesko::soundwarn;
using namespace std::chrono_literals;

namespace {

// The first text is the name that identifies an output, the second the description that warnings
// show to the user.
const Output kSpeakers{"alsa_output.speakers", "Speakers"};
const Output kHeadset{"bluez_output.headset", "Headset"};
const Output kHdmi{"alsa_output.hdmi", "HDMI"};

// Events are compared whole, so the kind and both descriptions must match; swapping the two
// outputs fails the test.
Event elsewhere(const Output& recording, const Output& playing) {
    return {kWarningEvent,
            Json{{"kind", kElsewhere}, {"recording", recording.description}, {"playing", playing.description}}};
}
// A cleared event carries the kind alone, with no outputs, so it fits whichever pair was raised.
Event elsewhereCleared() { return {kClearedEvent, Json{{"kind", kElsewhere}}}; }
Event silent() { return {kWarningEvent, Json{{"kind", kMicrophoneSilent}}}; }
Event silentCleared() { return {kClearedEvent, Json{{"kind", kMicrophoneSilent}}}; }

Look recording(const Output& recorded, std::vector<Output> playing, bool micSilent = false) {
    return {recorded, std::move(playing), micSilent};
}

// One look at a time on the test's clock; what each look said.
struct Step {
    // Counted from the start of the case, not from the step before.
    std::chrono::milliseconds at;
    Look look;
    // An empty list is a check too: the look must say nothing, which is how a warning repeated on
    // every look would be caught.
    std::vector<Event> expect;
};

}  // namespace

// The wait belongs to one pair of recorded and playing output. In the case with a break, the
// headset returns at 3500 ms, so 8000 ms is only 4500 ms in and stays quiet, and 8500 ms raises
// the warning. Changing either side of the pair after a warning clears it at once and starts a new
// wait: a move at 5500 ms can warn again at 10500 ms at the earliest.
TEST(SoundWarnings, SoundElsewhere) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"five seconds without a break raise it once",
         {{0ms, recording(kSpeakers, {kHeadset}), {}},
          {4999ms, recording(kSpeakers, {kHeadset}), {}},
          {5000ms, recording(kSpeakers, {kHeadset}), {elsewhere(kSpeakers, kHeadset)}},
          {9000ms, recording(kSpeakers, {kHeadset}), {}}}},
        {"a break starts the five seconds again",
         {{0ms, recording(kSpeakers, {kHeadset}), {}},
          {3000ms, recording(kSpeakers, {}), {}},
          {3500ms, recording(kSpeakers, {kHeadset}), {}},
          {8000ms, recording(kSpeakers, {kHeadset}), {}},
          {8500ms, recording(kSpeakers, {kHeadset}), {elsewhere(kSpeakers, kHeadset)}}}},
        {"sound on the recorded output is no cause",
         {{0ms, recording(kSpeakers, {kSpeakers}), {}}, {10000ms, recording(kSpeakers, {kSpeakers}), {}}}},
        {"the sound ending clears it",
         {{0ms, recording(kSpeakers, {kHeadset}), {}},
          {5000ms, recording(kSpeakers, {kHeadset}), {elsewhere(kSpeakers, kHeadset)}},
          {6000ms, recording(kSpeakers, {kSpeakers}), {elsewhereCleared()}},
          {12000ms, recording(kSpeakers, {}), {}}}},
        {"moving the recording to that output clears it",
         {{0ms, recording(kSpeakers, {kHeadset, kSpeakers}), {}},
          {5000ms, recording(kSpeakers, {kHeadset, kSpeakers}), {elsewhere(kSpeakers, kHeadset)}},
          {5500ms, recording(kHeadset, {kHeadset, kSpeakers}), {elsewhereCleared()}},
          // Now the speakers are elsewhere, after their own five seconds.
          {10000ms, recording(kHeadset, {kHeadset, kSpeakers}), {}},
          {10500ms, recording(kHeadset, {kHeadset, kSpeakers}), {elsewhere(kHeadset, kSpeakers)}}}},
        {"the sound moving to a third output is a new cause",
         {{0ms, recording(kSpeakers, {kHeadset}), {}},
          {5000ms, recording(kSpeakers, {kHeadset}), {elsewhere(kSpeakers, kHeadset)}},
          {5500ms, recording(kSpeakers, {kHdmi}), {elsewhereCleared()}},
          {10500ms, recording(kSpeakers, {kHdmi}), {elsewhere(kSpeakers, kHdmi)}}}},
        {"a second output joining keeps the first cause",
         {{0ms, recording(kSpeakers, {kHeadset}), {}},
          {2000ms, recording(kSpeakers, {kHdmi, kHeadset}), {}},
          {5000ms, recording(kSpeakers, {kHdmi, kHeadset}), {elsewhere(kSpeakers, kHeadset)}}}},
        {"no system audio recorded: nothing to compare, and what was raised clears",
         {{0ms, recording(kSpeakers, {kHeadset}), {}},
          {5000ms, recording(kSpeakers, {kHeadset}), {elsewhere(kSpeakers, kHeadset)}},
          {5500ms, Look{std::nullopt, {kHeadset}}, {elsewhereCleared()}},
          {20000ms, Look{std::nullopt, {kHeadset}}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, because it remembers the current cause and what was raised
        // between looks.
        Decision d;
        // Time reaches the decision only as an argument, so any fixed start will do and the test
        // never sleeps.
        const Decision::Clock::time_point t0{};
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            EXPECT_EQ(d.update(t0 + step.at, step.look), step.expect);
        }
    }
}

// The microphone warning has no wait of its own: it follows the flag in the same look, both up and
// down. The two kinds are tracked apart, so clearing one leaves the other running.
TEST(SoundWarnings, SilentMicrophoneFollowsTheProbeAndEndClearsEverything) {
    Decision d;
    const Decision::Clock::time_point t0{};
    EXPECT_EQ(d.update(t0, recording(kSpeakers, {kHeadset}, true)), std::vector<Event>{silent()});
    EXPECT_EQ(d.update(t0 + 1s, recording(kSpeakers, {kHeadset}, true)), std::vector<Event>{});
    EXPECT_EQ(d.update(t0 + 2s, recording(kSpeakers, {kHeadset}, false)), std::vector<Event>{silentCleared()});
    // The headset has been playing in each look since t0, so its five seconds end here, just as
    // the microphone goes silent again. One update then returns both events, the one about the
    // output first.
    EXPECT_EQ(d.update(t0 + 5s, recording(kSpeakers, {kHeadset}, true)),
              (std::vector<Event>{elsewhere(kSpeakers, kHeadset), silent()}));
    EXPECT_EQ(d.end(), (std::vector<Event>{elsewhereCleared(), silentCleared()}));
    // The first call already cleared both warnings, so a second has nothing left to announce.
    EXPECT_EQ(d.end(), std::vector<Event>{});
}

// The run counts zero samples in a row across calls, so the size of the chunks must not matter; a
// single other sample starts it over.
TEST(SoundWarnings, SilenceRunCountsOnlyExactZeros) {
    const std::vector<float> zeros(1024, 0.0f);
    std::vector<float> faint(1024, 0.0f);
    // Only 23 zeros follow this sample in the buffer, far too few to make up a new silent run by
    // themselves.
    faint[1000] = 1e-30f;  // below any meter, still not digital silence
    // Whole buffers that fit below the threshold; the division rounds down.
    const size_t chunks = kSilentAfterSamples / zeros.size();

    SilenceRun run;
    for (size_t i = 0; i < chunks; ++i) run.feed(zeros.data(), zeros.size());
    // Brings the total to one sample short of the threshold, so the single zero fed next shows the
    // exact edge.
    run.feed(zeros.data(), kSilentAfterSamples - chunks * zeros.size() - 1);
    EXPECT_FALSE(run.silent());
    run.feed(zeros.data(), 1);
    EXPECT_TRUE(run.silent());
    run.feed(faint.data(), faint.size());
    EXPECT_FALSE(run.silent());

    // One buffer more than the rounded-down count, which is sure to pass the threshold from a
    // fresh start.
    for (size_t i = 0; i <= chunks; ++i) run.feed(zeros.data(), zeros.size());
    EXPECT_TRUE(run.silent());
    // It compares equal to 0.0f although its sign bit is set, so a check of the raw bytes would
    // wrongly end the run here.
    const float negativeZero = -0.0f;  // the same silence
    run.feed(&negativeZero, 1);
    EXPECT_TRUE(run.silent());
    run.reset();
    EXPECT_FALSE(run.silent());
}

// A stream points to its output by the number that comes first in both tables. The result follows
// the order of the outputs, not of the streams: streams on 3, 2 and 3 give headset, then hdmi,
// each once. A stream on number 9 matches no output and is dropped.
TEST(SoundWarnings, PlayingOutputs) {
    const std::vector<capture::OutputInfo> outputs = {
        {1, "speakers", "Speakers", "speakers.monitor"},
        {2, "headset", "Headset", "headset.monitor"},
        {3, "hdmi", "HDMI", "hdmi.monitor"},
    };
    struct Case {
        const char* name;
        std::vector<capture::PlaybackInfo> streams;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"paused streams do not play", {{2, true, true, "10"}}, {}},
        {"our own streams do not count", {{2, false, true, "42"}}, {}},
        {"the server's own filters do not count", {{2, false, false, ""}}, {}},
        {"a program that names no process counts", {{2, false, true, ""}}, {"headset"}},
        {"each output once, in the server's order",
         {{3, false, true, "10"}, {2, false, true, "11"}, {3, false, true, "12"}},
         {"headset", "hdmi"}},
        {"a stream on an output gone meanwhile", {{9, false, true, "10"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        // Here "42" is our own process, so a stream carrying it is left out, while an empty
        // process text is not taken for ours.
        for (const auto& o : playingOutputs(outputs, c.streams, "42")) names.push_back(o.name);
        EXPECT_EQ(names, c.expect);
    }
}

// No recording is started, so the request must come back as an error the user can read, and the
// source name stays empty.
TEST(SoundWarnings, NothingToMoveWithoutARecordingOfSystemAudio) {
    // Declared first so that it is destroyed last, after the two services built on it.
    TempDir dir;
    PreferencesService prefs(dir.path());
    AudioService audio(prefs);
    auto r = audio.MoveSystemAudio("Headset");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "system audio is not being recorded");
    EXPECT_EQ(audio.systemAudioSource(), "");
}
