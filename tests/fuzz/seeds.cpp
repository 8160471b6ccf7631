// Writes the starting corpora of the fuzz targets: files as the program writes them and
// the variants other writers produce. Usage: fuzz_seeds <wav-dir> <session-dir>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "core/log.h"
#include "services/audio/audio_wav.h"
#include "services/sessions/session_record.h"

using namespace vesko;

namespace {

// Least significant byte first, as RIFF sizes are stored, whatever the host's byte order: 5
// becomes 05 00 00 00.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

bool put(const std::string& dir, const std::string& name, const std::string& bytes) {
    if (auto r = writeFileAtomic(joinPath(dir, name), bytes, 0644); !r) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", r.error().text().c_str());
        return false;
    }
    return true;
}

bool wavSeeds(const std::string& dir) {
    std::vector<float> tone;
    // The 1.1 gain takes the peaks past full scale, e.g. i = 5 gives about 1.097, so the writer
    // also meets samples outside -1 to 1.
    for (int i = 0; i < 64; ++i) tone.push_back(std::sin(static_cast<float>(i) * 0.3f) * 1.1f);
    std::string canonical = joinPath(dir, "canonical.wav");
    if (!SaveSamplesToWAV(tone, canonical)) return false;
    std::string c = *readFile(canonical);
    // Relies on the writer's 44-byte header: 12 bytes of RIFF and WAVE, a 24-byte fmt chunk, then
    // the data chunk from offset 36 with its size at 40.
    std::string fmt = c.substr(12, 24), data = c.substr(36);
    // A chunk of odd size is followed by a pad byte that its size leaves out: size 3, "abc", then
    // one zero.
    std::string withList = fmt + "LIST" + le32(3) + "abc" + std::string(1, '\0') + data;
    bool ok = true;
    // The RIFF size counts "WAVE" and the chunks but not the 8 bytes before it, hence the 4. Using
    // &= lets the remaining seeds be written after a failure.
    ok &= put(dir, "odd-list.wav", "RIFF" + le32(4 + static_cast<uint32_t>(withList.size())) + "WAVE" + withList);
    // Dropping an odd 33 bytes ends the file in the middle of a 16-bit sample, while the data size
    // still states the full length.
    ok &= put(dir, "cut-short.wav", c.substr(0, c.size() - 33));
    ok &= put(dir, "header-only.wav", c.substr(0, 40) + le32(0));
    // Five bytes are two whole 16-bit samples and one left over.
    ok &= put(dir, "five-bytes.wav", c.substr(0, 40) + le32(5) + c.substr(44, 5));
    ok &= put(dir, "no-data.wav", c.substr(0, 36) + "JUNK" + le32(8) + std::string(8, 'j'));
    return ok;
}

bool sessionSeeds(const std::string& dir) {
    Session s;
    s.ID = "20250301-140509";
    s.Title = "Weekly sync";
    s.Summary = "Budget and hiring";
    s.Tags = std::vector<std::string>{"work", "Überblick"};
    s.Language = "auto";
    s.CreatedAt = *parseRFC3339("2025-03-01T14:05:09.123456+01:00");
    s.UpdatedAt = *parseRFC3339("2025-03-01T14:35:10Z");
    s.Duration = 125.5;
    s.AudioPath = "/home/u/.config/vesko/sessions/20250301-140509/audio.wav";
    s.VideoPath = "/home/u/screen.mp4";
    s.Segments = std::vector<TranscriptSegment>{{"Hello there.", 0.5, 2.25, "speaker-0"}, {"Hi!", 3, 4.008, ""}};
    s.Speakers = {{"speaker-0", "Speaker 1"}};
    // Lists that are present but empty, unlike the default Session below, whose lists were never
    // set.
    Session fresh;
    fresh.ID = "20250302-090000";
    fresh.Language = "en";
    fresh.CreatedAt = fresh.UpdatedAt = *parseRFC3339("2025-03-02T09:00:00.5-04:30");
    fresh.Tags = std::vector<std::string>{};
    fresh.Segments = std::vector<TranscriptSegment>{};
    bool ok = true;
    ok &= put(dir, "full.json", *encodeSession(s));
    ok &= put(dir, "fresh.json", *encodeSession(fresh));
    ok &= put(dir, "absent.json", *encodeSession(Session{}));
    ok &= put(dir, "compact.json", encodeJson(toJson(s), -1));
    // Handwritten for forms that differ from the program's own: keys in other cases, null and
    // unknown values, a leap second with ten fraction digits, an exponent and a negative zero.
    ok &= put(dir, "other-case.json",
              R"({"ID":"x","Tags":null,"CREATEDAT":"2016-12-31t23:59:60.1234567891z","extra":[1,{"a":null}],)"
              R"("segments":[null,{"Text":"\u00e9\u2028","StartTime":1e-7,"endtime":-0}]})");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <wav-dir> <session-dir>\n");
        return 2;
    }
    logging::setStderrSink(std::fopen("/dev/null", "w"));
    for (int i = 1; i < 3; ++i) {
        if (auto r = makeDirs(argv[i], 0755); !r) {
            std::fprintf(stderr, "fuzz_seeds: %s\n", r.error().text().c_str());
            return 1;
        }
    }
    // The session seeds are skipped when a WAV seed fails; either failure exits with 1, wrong
    // usage with 2.
    return wavSeeds(argv[1]) && sessionSeeds(argv[2]) ? 0 : 1;
}
