// Stretches of a session's audio.wav as the page's player asks them: cut to the file,
// each a whole WAV file of its own; anything but our own recording refused untouched.
#include "services/audio/audio_slice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/fsutil.h"
#include "services/audio/audio_wav.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// 10 s at 16 kHz whose sample i holds i (mod 32768), so a slice shows where it was cut.
std::string tenSeconds() {
    const int n = 160000;
    std::string wav = wavHeader(n);
    for (int i = 0; i < n; ++i) {
        int16_t v = static_cast<int16_t>(i % 32768);
        wav.append(reinterpret_cast<const char*>(&v), 2);
    }
    return wav;
}

int16_t sampleAt(const std::string& wav, size_t i) {
    int16_t v;
    std::memcpy(&v, wav.data() + 44 + i * 2, 2);
    return v;
}

TEST(AudioSlice, CutsTheAskedStretchOutAsAWholeFile) {
    TempDir dir;
    std::string path = dir.path() + "/audio.wav";
    ASSERT_TRUE(writeFileAtomic(path, tenSeconds(), 0600));
    struct Case {
        double from, seconds;
        int64_t first, count;
    } cases[] = {
        {0, 2, 0, 32000},
        {8.5, 60, 136000, 24000},    // to the end only
        {12, 5, 160000, 0},          // past the end: an empty file
        {-3, 1, 0, 16000},           // before the start: from it
        {1, 1e9, 16000, 144000},     // at most the rest (and never more than the cap)
        {2, 0, 32000, 0},
    };
    for (const auto& c : cases) {
        auto s = readWAVSlice(path, c.from, c.seconds);
        ASSERT_TRUE(s) << c.from << ": " << s.error().message;
        EXPECT_DOUBLE_EQ(s->totalSeconds, 10.0);
        ASSERT_EQ(s->wav.size(), 44u + c.count * 2) << c.from;
        EXPECT_EQ(s->wav.substr(0, 44), wavHeader(c.count));
        if (c.count > 0) EXPECT_EQ(sampleAt(s->wav, 0), static_cast<int16_t>(c.first % 32768)) << c.from;
    }
}

TEST(AudioSlice, RefusesWhatIsNotOurRecording) {
    TempDir dir;
    std::string wav = dir.path() + "/real.wav";
    ASSERT_TRUE(writeFileAtomic(wav, tenSeconds(), 0600));
    std::string link = dir.path() + "/link.wav", fifo = dir.path() + "/fifo.wav", other = dir.path() + "/other.wav";
    std::filesystem::create_symlink(wav, link);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(writeFileAtomic(other, std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(28, '\x01'), 0600));
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {link, "no audio: too many levels of symbolic links"},
        {fifo, "no audio: not a regular file"},
        {other, "no audio: not a recording of this program"},
        {dir.path() + "/missing.wav", "no audio: no such file or directory"},
    };
    for (const auto& c : cases) {
        auto s = readWAVSlice(c.path, 0, 1);
        ASSERT_FALSE(s) << c.path;
        EXPECT_EQ(s.error().message, c.error) << c.path;
    }
}

}  // namespace
