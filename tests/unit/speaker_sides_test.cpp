// The pure steps of speaker detection by source: which speech each side clusters, how
// the clustering's spans come back to the transcript, and who is listed.
#include "services/speakers/speaker_sides.h"

#include <gtest/gtest.h>

using namespace vesko;

namespace {

TranscriptSegment seg(double start, double end, const char* source, const char* speaker = "") {
    TranscriptSegment s{"x", start, end, speaker};
    s.Source = source;
    return s;
}

}  // namespace

TEST(SpeakerSides, EachSideClustersOnlyItsOwnSpeech) {
    std::vector<float> rec(16000 * 5);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<float>(i / 16000 + 1);  // the second, as a value
    std::vector<TranscriptSegment> t = {seg(0, 1, "microphone"), seg(1, 2, "system"), seg(2, 3, "both"),
                                        seg(3, 4, "microphone"), seg(4.5, 9, "system")};
    SideAudio mic = sideAudio(rec, t, Side::Microphone);
    ASSERT_EQ(mic.pieces.size(), 2u);
    EXPECT_EQ(mic.pieces[0].segment, 0u);
    EXPECT_EQ(mic.pieces[1].segment, 3u);
    // Half a second of silence between pieces keeps them apart.
    EXPECT_EQ(mic.pieces[1].at, 16000u + 8000u);
    EXPECT_EQ(mic.samples.size(), 16000u * 2 + 8000u);
    EXPECT_EQ(mic.samples[0], 1.0f);
    EXPECT_EQ(mic.samples[16000], 0.0f);
    EXPECT_EQ(mic.samples[24000], 4.0f);

    // Double talk goes with the far side; a segment past the end counts to the end.
    SideAudio far = sideAudio(rec, t, Side::Far);
    ASSERT_EQ(far.pieces.size(), 3u);
    EXPECT_EQ(far.pieces[1].segment, 2u);
    EXPECT_EQ(far.pieces[2].length, 8000u);
    EXPECT_EQ(far.samples.back(), 5.0f);

    // Segments without a source (an older session) belong to neither side.
    EXPECT_FALSE(hasSources({seg(0, 1, ""), seg(1, 2, "")}));
    EXPECT_TRUE(hasSources(t));
    EXPECT_TRUE(sideAudio(rec, {seg(0, 1, "")}, Side::Far).pieces.empty());
}

TEST(SpeakerSides, EachPieceTakesTheSpeakerCoveringMostOfIt) {
    // Pieces at 0-1 s, 1.5-2.5 s and 3-4 s of the side's audio.
    SideAudio side;
    side.pieces = {{0, 0, 16000}, {2, 24000, 16000}, {3, 48000, 16000}};
    std::vector<RawSegment> raw = {
        {0.0f, 0.4f, 1}, {0.4f, 0.9f, 0},  // piece 0: mostly speaker 0
        {1.5f, 1.8f, 1}, {1.9f, 2.2f, 1}, {2.2f, 2.5f, 0},  // piece 2: speaker 1 in two spans
    };
    auto got = speakersOfPieces(side, raw, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], std::nullopt);  // not of this side
    EXPECT_EQ(got[2], 1);
    EXPECT_EQ(got[3], std::nullopt);  // the clustering heard nobody there
}

TEST(SpeakerSides, OnlySpeakersWithLinesAreListedAndTheUserHasAName) {
    std::vector<Speaker> all = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}, {kMeSpeakerID, "You"}};
    std::vector<TranscriptSegment> t = {seg(0, 1, "system", "speaker-1"), seg(1, 2, "microphone", kMeSpeakerID)};
    EXPECT_EQ(speakersWithLines(all, t), (std::vector<Speaker>{{"speaker-1", "Speaker 2"}, {kMeSpeakerID, "You"}}));
    EXPECT_EQ(ownLabel(""), "You");
    EXPECT_EQ(ownLabel("  "), "You");
    EXPECT_EQ(ownLabel(" Ada "), "Ada");
    EXPECT_EQ(sideOf("microphone"), Side::Microphone);
    EXPECT_EQ(sideOf("both"), Side::Far);
}
