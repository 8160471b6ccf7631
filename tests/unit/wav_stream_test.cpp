// audio.wav written while it is recorded: the streaming writer's file as a reader sees it
// during and after the recording, and the repair of files a crash cut short.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "services/audio/audio_wav.h"
#include "services/audio/wav_stream.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 200) - 100) / 128.0f;
    return v;
}

uint32_t le32(const std::string& b, size_t at) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

std::string raw(const std::string& path) { return readFile(path).value_or(""); }

// Header sizes: RIFF size at 4, data size at 40.
void expectSizes(const std::string& bytes, uint64_t samples) {
    ASSERT_GE(bytes.size(), kWAVHeaderSize);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(le32(bytes, 4), 36 + 2 * samples);
    EXPECT_EQ(le32(bytes, 40), 2 * samples);
    EXPECT_EQ(bytes.size(), kWAVHeaderSize + 2 * samples);
}

}  // namespace

TEST(WavStream, StreamsSamplesAndFixesTheHeaderOnSyncAndFinish) {
    TempDir dir;
    std::string path = dir.path() + "/audio.wav";
    auto w = WavStreamWriter::create(path);
    ASSERT_TRUE(w) << w.error().message;
    expectSizes(raw(path), 0);

    std::vector<float> a = ramp(1000), b = ramp(2345);
    ASSERT_TRUE((*w)->append(a.data(), a.size()));
    // Written at once (a kill now loses nothing of it), header not yet brought up to date.
    EXPECT_EQ(raw(path).size(), kWAVHeaderSize + 2000);
    ASSERT_TRUE((*w)->sync());
    expectSizes(raw(path), 1000);

    ASSERT_TRUE((*w)->append(b.data(), b.size()));
    auto back = (*w)->readBack();
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->size(), 3345u);
    ASSERT_TRUE((*w)->finish());
    expectSizes(raw(path), 3345);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The same samples as the whole-file writer gives.
    std::vector<float> all = a;
    all.insert(all.end(), b.begin(), b.end());
    auto loaded = LoadSamplesFromWAV(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *back);
    std::string whole = dir.path() + "/whole.wav";
    ASSERT_TRUE(SaveSamplesToWAV(all, whole));
    EXPECT_EQ(raw(whole), raw(path));

    EXPECT_FALSE((*w)->append(a.data(), a.size()));
}

TEST(WavStream, RepairMakesACutShortFileWhole) {
    const std::string header = wavHeader(0);
    const std::string fullHeader = wavHeader(777);  // stale sizes a crash left behind
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t samples;
    } cases[] = {
        {"empty file", "", 0},
        {"part of a header", header.substr(0, 20), 0},
        {"header only", header, 0},
        {"odd byte count: header and one byte", header + "\x01", 0},
        {"sizes of nothing, 1000 samples behind", header + std::string(2000, '\x10'), 1000},
        {"truncated mid-sample", header + std::string(2001, '\x10'), 1000},
        {"sizes larger than the file", fullHeader + std::string(20, '\x10'), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path() + "/audio.wav";
        writeText(path, c.bytes);
        auto n = repairWAVFile(path);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->samples, c.samples);
        std::string after = raw(path);
        expectSizes(after, c.samples);
        EXPECT_EQ(after.substr(0, 44), wavHeader(c.samples));
        // Playable: a reader finds exactly the samples, with no warning about the sizes.
        // (A file of no samples is removed by the recovery, never read.)
        if (c.samples == 0) continue;
        LogCapture log;
        auto loaded = LoadSamplesFromWAV(path);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->size(), c.samples);
        EXPECT_EQ(log.text().find("declares"), std::string::npos);
    }
}

TEST(WavStream, RepairOfAMissingFileFails) {
    TempDir dir;
    auto n = repairWAVFile(dir.path() + "/none.wav");
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message.find("failed to repair WAV file: open "), std::string::npos) << n.error().message;
}
