// Source levels: the frames the mixer measures on its own clock, the file they are kept
// in, and where a stretch of speech came from by the echo rule.
#include "services/audio/levels_file.h"
#include "services/audio/source_levels.h"
#include "services/audio/audio_mixer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fsutil.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// A track from runs of frames: (mic, sys) for n frames each.
struct Stretch {
    float mic, sys;
    int frames;
};
LevelTrack track(const std::vector<Stretch>& runs) {
    std::vector<SourceLevel> frames;
    for (const auto& r : runs) frames.insert(frames.end(), static_cast<size_t>(r.frames), SourceLevel{r.mic, r.sys});
    LevelTrack t;
    t.append(frames);
    return t;
}

constexpr float kQuiet = 0.001f;  // a microphone's room noise

}  // namespace

TEST(SourceLevels, EachStretchGetsTheSideItWasHeardOn) {
    // A call of 1 s turns: user, far side, then the turn under test from 2 s to 3 s.
    struct Case {
        const char* name;
        float echo;  // how loud the microphone hears the far side (0: headphones)
        Stretch turn;
        const char* want;
    };
    const Case cases[] = {
        {"headphones, the user", 0, {0.1f, 0, 10}, kSourceMicrophone},
        {"headphones, the far side", 0, {kQuiet, 0.1f, 10}, kSourceSystem},
        {"headphones, both at once", 0, {0.1f, 0.1f, 10}, kSourceBoth},
        {"loudspeakers, the user", 0.3f, {0.1f, 0, 10}, kSourceMicrophone},
        {"loudspeakers, the far side and its echo", 0.3f, {0.03f, 0.1f, 10}, kSourceSystem},
        {"loudspeakers, both at once", 0.3f, {0.12f, 0.1f, 10}, kSourceBoth},
        // Loudspeakers turned up past the call's own level: still an echo.
        {"loud loudspeakers, the far side", 1.5f, {0.15f, 0.1f, 10}, kSourceSystem},
        {"very loud loudspeakers, the far side", 4.0f, {0.4f, 0.1f, 10}, kSourceSystem},
        {"a quiet stretch on the microphone", 0, {0.005f, 0, 10}, kSourceMicrophone},
        {"silence", 0, {0, 0, 10}, kSourceSystem},
    };
    for (const auto& c : cases) {
        LevelTrack t = track({{0.1f, 0, 10}, {kQuiet + c.echo * 0.1f, 0.1f, 10}, c.turn});
        EXPECT_EQ(t.sourceOf(2.0, 3.0), c.want) << c.name;
        // The earlier turns keep theirs.
        EXPECT_EQ(t.sourceOf(0, 1.0), kSourceMicrophone) << c.name;
        EXPECT_EQ(t.sourceOf(1.0, 2.0), kSourceSystem) << c.name;
    }
}

TEST(SourceLevels, ShortOverlapsAndDoubleTalkDoNotMoveTheDecision) {
    // A notification sound during the user's sentence is not the far side talking.
    LevelTrack blip = track({{0.1f, 0, 8}, {0.1f, 0.05f, 1}, {0.1f, 0, 8}});
    EXPECT_EQ(blip.sourceOf(0, 1.7), kSourceMicrophone);
    // Much double talk in a call through loudspeakers: the echo is still learnt from
    // the far side's own turns, so they stay "system".
    LevelTrack call = track({{0.03f, 0.1f, 20}, {0.15f, 0.1f, 10}, {0.03f, 0.1f, 10}});
    EXPECT_NEAR(call.echoGain(), 0.3, 0.05);
    EXPECT_EQ(call.sourceOf(3.0, 4.0), kSourceSystem);
    EXPECT_EQ(call.sourceOf(2.0, 3.0), kSourceBoth);
    // A span past the frames so far counts the frames there are.
    EXPECT_EQ(call.sourceOf(3.5, 9.0), kSourceSystem);
}

TEST(SourceLevels, MixerMeasuresEachSourceOnTheStreamsClock) {
    AudioMixer mixer;
    std::vector<float> out;
    std::vector<SourceLevel> levels;
    // The microphone alone: 1.5 frames of 0.5.
    std::vector<float> mic(2400, 0.5f);
    mixer.push(AudioMixer::Mic, mic.data(), mic.size(), 1.0, out);
    mixer.takeLevels(levels);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_FLOAT_EQ(levels[0].mic, 0.5f);
    EXPECT_FLOAT_EQ(levels[0].sys, 0);
    // The end closes the frame cut short, measured over what it has.
    mixer.takeLevels(levels, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_FLOAT_EQ(levels[1].mic, 0.5f);

    // Both sources in step: each keeps its own level, whatever the sum.
    mixer.reset();
    levels.clear();
    out.clear();
    mixer.attachSystem(10.0);
    std::vector<float> m(1024, 0.25f), s(1024, -0.5f);
    for (int k = 1; k <= 10; ++k) {
        mixer.push(AudioMixer::Mic, m.data(), m.size(), 10.0 + k * 0.064, out);
        mixer.push(AudioMixer::System, s.data(), s.size(), 10.0 + k * 0.064, out);
    }
    mixer.takeLevels(levels);
    ASSERT_EQ(levels.size(), out.size() / kLevelFrameSamples);
    for (const auto& f : levels) {
        EXPECT_FLOAT_EQ(f.mic, 0.25f);
        EXPECT_FLOAT_EQ(f.sys, 0.5f);
    }
}

TEST(LevelsFile, KeepsTheFramesAndSurvivesATornEnd) {
    TempDir dir;
    std::string wav = dir.path() + "/audio.wav";
    std::string path = levelsPathBeside(wav);
    EXPECT_EQ(path, dir.path() + "/levels.bin");
    {
        auto w = LevelsFileWriter::create(path);
        ASSERT_TRUE(w) << w.error().message;
        ASSERT_TRUE((*w)->append({{0.5f, 0}, {0, 1.0f}}));
        ASSERT_TRUE((*w)->append({{2.0f, -1.0f}}));  // out of range: kept within 0..1
        ASSERT_TRUE((*w)->sync());
    }
    auto r = readLevelsFile(path);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_NEAR((*r)[0].mic, 0.5f, 1e-4);
    EXPECT_EQ((*r)[1], (SourceLevel{0, 1.0f}));
    EXPECT_EQ((*r)[2], (SourceLevel{1.0f, 0}));

    // A crash in the middle of a frame: the frames before it are read.
    std::ofstream(path, std::ios::app | std::ios::binary) << "\x01\x02";
    EXPECT_EQ(readLevelsFile(path)->size(), 3u);

    bool noEntry = false;
    EXPECT_FALSE(readLevelsFile(dir.path() + "/none.bin", &noEntry));
    EXPECT_TRUE(noEntry);
    ASSERT_TRUE(writeFileAtomic(path, "RIFF....", 0600));
    auto bad = readLevelsFile(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "not a levels file: " + path);
}
