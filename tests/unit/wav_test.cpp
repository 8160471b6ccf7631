/*
 * Checks the WAV writer and reader against bytes assembled by hand. The small helpers build on
 * each other, from little-endian numbers to chunks to a whole RIFF file, so expected files do not
 * depend on the writer under test. Writer tests compare the saved file with such bytes, while
 * reader tests mostly decode them straight from memory, including damaged ones. Several tests also
 * capture the log, because the messages about saving, loading and cut-off data are part of the
 * checked behaviour.
 */
#include "services/audio/audio_wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/fsutil.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Negative values go through int16_t to get their two's complement bits, low byte first: -5
// becomes 0xFFFB and is stored as FB FF.
std::string le16(int v) {
    auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
// The declared size is separate from the body so that a test can make the two disagree. No pad
// byte is added after an odd body; a caller that needs one appends it.
std::string chunk(const std::string& id, uint32_t declared, const std::string& body) {
    return id + le32(declared) + body;
}
// PCM (1), one channel, 16000 samples a second, 32000 bytes a second (16000 × 2), 2 bytes per
// frame, 16 bits per sample.
const std::string kFmt = chunk("fmt ", 16, le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16));

// The RIFF size leaves out its own 8 leading bytes but counts the 4 of "WAVE", hence the 4 added
// to the chunks.
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + static_cast<uint32_t>(chunks.size())) + "WAVE" + chunks; }

// Uses the same float division the reader's results are compared with, so the tests can ask for
// exact equality instead of a tolerance.
std::vector<float> over32767(std::initializer_list<int> values) {
    std::vector<float> out;
    for (int v : values) out.push_back(static_cast<float>(v) / 32767.0f);
    return out;
}

}  // namespace

TEST(Wav, OneSampleFileIsTheCanonicalHeaderAndTheValue) {
    TempDir dir;
    std::string path = dir.path() + "/audio.wav";
    LogCapture log;
    ASSERT_TRUE(SaveSamplesToWAV({0.5f}, path));
    // 38 is 4 for "WAVE", 24 for the fmt chunk and 10 for the data chunk with its one sample. 0.5
    // × 32767 is 16383.5, cut to 16383.
    std::string want = "RIFF" + le32(38) + "WAVE" + kFmt + "data" + le32(2) + le16(16383);
    EXPECT_EQ(*readFile(path), want);
    EXPECT_EQ(want.size(), 46u);
    EXPECT_NE(log.text().find("[Audio] Saved WAV: " + path + " (1 samples, 0.0s)"), std::string::npos);
}

TEST(Wav, SamplesAreClampedScaledAndTruncatedTowardZero) {
    struct Case {
        float in;
        int want;
    };
    // Clamping to ±1 comes before scaling, so the lowest value written is -32767, not -32768.
    // -0.99999 scales to about -32766.67 and is cut to -32766, where rounding would give -32767.
    // NaN becomes 0 and the infinities clamp like other large values.
    const Case cases[] = {
        {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},   {-3.0f, -32767},
        {0.5f, 16383},   {-0.5f, -16383}, {0.0f, 0},       {-0.0f, 0},
        {1e-9f, 0},      {-0.99999f, -32766},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    std::vector<float> samples;
    std::string data;
    for (const auto& c : cases) {
        EXPECT_EQ(wavSampleValue(c.in), c.want) << c.in;
        samples.push_back(c.in);
        data += le16(c.want);
    }
    TempDir dir;
    std::string path = dir.path() + "/a.wav";
    ASSERT_TRUE(SaveSamplesToWAV(samples, path));
    // The samples start after the 44-byte header.
    EXPECT_EQ(readFile(path)->substr(44), data);
}

TEST(Wav, WrittenFileReadsBackAsStoredValuesOver32767) {
    TempDir dir;
    std::string path = dir.path() + "/audio.wav";
    std::vector<float> in;
    // The factor 1.2 pushes the peaks of the sine past ±1, so clamped samples take part in the
    // round trip too.
    for (int i = 0; i < 40000; ++i) in.push_back(std::sin(static_cast<float>(i) * 0.01f) * 1.2f);
    ASSERT_TRUE(SaveSamplesToWAV(in, path));
    LogCapture log;
    auto out = LoadSamplesFromWAV(path);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ((*out)[i], static_cast<float>(wavSampleValue(in[i])) / 32767.0f) << i;
    }
    // 40000 samples at 16000 a second are 2.5 seconds.
    EXPECT_NE(log.text().find("[Audio] Loaded WAV: " + path + " (40000 samples, 2.5s)"), std::string::npos);
}

TEST(Wav, SavingReplacesAnOlderFileWithMode0666LessUmask) {
    TempDir dir;
    std::string path = dir.path() + "/audio.wav";
    // The old file is longer than the new one, so bytes left over from it would show in the size:
    // 44 for the header plus 2 × 2 for the samples is 48.
    writeText(path, std::string(1000, 'x'));
    // The umask is shared by the whole process and differs between machines; with 022 fixed, mode
    // 0666 becomes 0644.
    mode_t old = umask(022);
    ASSERT_TRUE(SaveSamplesToWAV({0.1f, 0.2f}, path));
    umask(old);
    EXPECT_EQ(readFile(path)->size(), 48u);
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Wav, SaveFailuresAreReportedAndLeaveNoFile) {
    TempDir dir;
    std::string path = dir.path() + "/audio.wav";
    auto none = SaveSamplesToWAV({}, path);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no audio samples to save");
    EXPECT_FALSE(fileExists(path));

    std::string missing = dir.path() + "/no-such-dir/audio.wav";
    auto r = SaveSamplesToWAV({0.1f}, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to create WAV file: open " + missing + ": no such file or directory");
}

TEST(Wav, ReaderWalksChunksAndReportsBadFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<float> want;  // when error is empty
        std::string error;
    };
    const std::string twoSamples = le16(1000) + le16(-32768);
    // The odd LIST chunk gets its pad byte by hand. The case without a fmt chunk carries 30 extra
    // zero bytes because its 22 bytes alone would fall below the 44-byte minimum. The JUNK size is
    // near the 32-bit limit: added to offset 44 in 32 bits it would wrap to 28 and send the walk
    // backwards. The 43-byte case is one short, and its size is reported before its missing RIFF
    // mark.
    const Case cases[] = {
        {"canonical file", riff(kFmt + chunk("data", 4, twoSamples)), over32767({1000, -32768}), ""},
        {"odd LIST chunk before data is padded",
         riff(kFmt + chunk("LIST", 3, "abc") + std::string(1, '\0') + chunk("data", 4, twoSamples)), over32767({1000, -32768}), ""},
        {"data chunk of 5 bytes gives 2 samples", riff(kFmt + chunk("data", 5, twoSamples + "\x7f")),
         over32767({1000, -32768}), ""},
        {"only the first data chunk counts",
         riff(kFmt + chunk("data", 2, le16(7)) + chunk("data", 2, le16(9))), over32767({7}), ""},
        {"fmt chunk is not looked at", riff(chunk("data", 2, le16(-5)) + std::string(30, '\0')), over32767({-5}), ""},
        {"header-only file", riff(kFmt + chunk("data", 0, "")), {}, "no data chunk found in WAV file"},
        {"no data chunk at all", riff(kFmt + chunk("LIST", 4, "abcd")), {}, "no data chunk found in WAV file"},
        {"chunk sizes that run past the end", riff(kFmt + chunk("JUNK", 0xFFFFFFF0u, "")), {},
         "no data chunk found in WAV file"},
        {"43 bytes", std::string(43, 'R'), {}, "WAV file too small"},
        {"empty", "", {}, "WAV file too small"},
        {"not RIFF", "RIFX" + riff(kFmt + chunk("data", 2, le16(1))).substr(4), {}, "not a valid WAV file"},
        {"not WAVE", riff(kFmt + chunk("data", 2, le16(1))).replace(8, 4, "AVI "), {}, "not a valid WAV file"},
    };
    for (const auto& c : cases) {
        auto got = decodeWAVSamples(c.bytes, "x.wav");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.error) << c.name;
        }
    }
    // The reader does not clamp, so a stored -32768 comes back slightly below -1.
    EXPECT_LT(over32767({-32768})[0], -1.0f);
}

TEST(Wav, DataCutShortIsReadAsFarAsItGoesAndLogged) {
    // A recording whose writer died: the header promises 2 seconds, the file holds 3 samples
    // and half of a fourth.
    std::string bytes = riff(kFmt + chunk("data", 64000, le16(1) + le16(2) + le16(3) + "\x04"));
    LogCapture log;
    auto got = decodeWAVSamples(bytes, "/s/audio.wav");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, over32767({1, 2, 3}));
    // The seventh byte counts as present in the warning but gives no sample, since 7 / 2 is 3.
    EXPECT_NE(log.text().find("[Audio] Warning: WAV data chunk of /s/audio.wav declares 64000 bytes but only 7 are "
                              "present; reading those"),
              std::string::npos);
    EXPECT_NE(log.text().find("[Audio] Loaded WAV: /s/audio.wav (3 samples, 0.0s)"), std::string::npos);
}

TEST(Wav, UnreadableFileIsReported) {
    TempDir dir;
    std::string path = dir.path() + "/missing.wav";
    auto got = LoadSamplesFromWAV(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "failed to read WAV file: open " + path + ": no such file or directory");
    // A directory can be opened for reading and fails only at the read, so the message says "read"
    // where the missing file above says "open".
    auto isDirErr = LoadSamplesFromWAV(dir.path());
    ASSERT_FALSE(isDirErr);
    EXPECT_EQ(isDirErr.error().text(), "failed to read WAV file: read " + dir.path() + ": is a directory");
}
