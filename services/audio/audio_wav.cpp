/*
 * Turns float samples into a 16-bit mono WAV file and back. Saving sends the header and the first
 * chunk in one write, then the other chunks, and reports success only after fsync and close have
 * both worked. Loading takes the whole file into memory and walks its RIFF chunks up to the first
 * data chunk. Both directions scale by 32767 and put the low byte first, so a change to one side
 * has to be made on the other too.
 */
#include "services/audio/audio_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "core/strings.h"
#include "core/write_all.h"

namespace vesko {
namespace {

constexpr uint64_t kMaxSamples = kMaxWAVSamples;
constexpr size_t kChunkSamples = 64 * 1024;

void put16(std::string& b, uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The caller makes sure that 4 bytes exist from at onwards. The cast through unsigned char keeps a
// byte such as 0xFF from being sign-extended and spoiling the higher bits.
uint32_t get32(std::string_view b, size_t at) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

}  // namespace

std::string wavHeader(uint64_t samples) {
    auto n = static_cast<uint32_t>(std::min(samples, kMaxWAVSamples));
    std::string h;
    h.reserve(44);
    h += "RIFF";
    // RIFF counts what follows its first 8 bytes: 36 more header bytes and the samples. 16000
    // samples give 32036; the cap on n keeps the sum within 32 bits.
    put32(h, 36 + 2 * n);
    h += "WAVE";
    h += "fmt ";
    put32(h, 16);
    put16(h, 1);      // PCM
    put16(h, 1);      // mono
    put32(h, kSampleRate);
    put32(h, kSampleRate * 2);
    put16(h, 2);      // bytes per frame
    put16(h, 16);     // bits per sample
    h += "data";
    put32(h, 2 * n);
    return h;
}

int16_t wavSampleValue(float sample) {
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(sample)) return 0;
    if (sample > 1.0f) sample = 1.0f;
    if (sample < -1.0f) sample = -1.0f;
    float scaled = sample * 32767.0f;
    // 0.5 becomes 16383.5 and is stored as 16383; -1.0 gives -32767, so -32768 is never written.
    return static_cast<int16_t>(scaled);  // truncates toward zero
}

Result<void> SaveSamplesToWAV(const std::vector<float>& samples, const std::string& path) {
    // Checked before the open, since O_TRUNC would already have emptied an existing file.
    if (samples.empty()) return fail("no audio samples to save");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failWrap("failed to create WAV file", Error(strf("open %s: %s", path.c_str(), errnoText(errno).c_str())));
    }
    uint64_t n = samples.size();
    if (n > kMaxSamples) {
        // Keep what the format can hold rather than lose the whole recording.
        VLOGT(Audio, "Warning: %llu samples do not fit in a WAV file, keeping the first %llu",
             static_cast<unsigned long long>(n), static_cast<unsigned long long>(kMaxSamples));
        n = kMaxSamples;
    }
    auto bail = [&](const char* op) {
        // close and unlink may change errno, so it is saved first.
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());  // a torn file would read as a shorter recording
        return failWrap("failed to write WAV file", Error(strf("%s %s: %s", op, path.c_str(), errnoText(err).c_str())));
    };
    std::string buf = wavHeader(n);
    buf.reserve(44 + 2 * std::min<uint64_t>(n, kChunkSamples));
    for (uint64_t i = 0; i < n;) {
        uint64_t end = std::min<uint64_t>(n, i + kChunkSamples);
        for (; i < end; ++i) put16(buf, static_cast<uint16_t>(wavSampleValue(samples[i])));
        if (!writeAll(fd, buf)) return bail("write");
        buf.clear();
    }
    // The session file will point at this audio: it must be on disk before that.
    if (::fsync(fd) != 0) return bail("sync");
    // close can still report a write error. bail would close the descriptor a second time, so this
    // path cleans up by itself.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return failWrap("failed to write WAV file", Error(strf("close %s: %s", path.c_str(), errnoText(err).c_str())));
    }
    VLOGT(Audio, "Saved WAV: %s (%llu samples, %.1fs)", path.c_str(), static_cast<unsigned long long>(n),
         static_cast<double>(n) / kSampleRate);
    return {};
}

Result<std::vector<float>> decodeWAVSamples(std::string_view bytes, const std::string& path) {
    if (bytes.size() < 44) return fail("WAV file too small");
    if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return fail("not a valid WAV file");
    const uint64_t len = bytes.size();
    uint64_t offset = 12;
    // A bare 44-byte header ends the walk: offset reaches 36, 36 + 8 < 44 is false, and the result
    // is an error, not an empty list.
    while (offset + 8 < len) {
        std::string_view id = bytes.substr(offset, 4);
        uint64_t size = get32(bytes, offset + 4);
        if (id == "data") {
            uint64_t present = len - (offset + 8);
            if (size > present) {
                // A recording cut short (a crash while writing) still has its audio.
                VLOGT(Audio, "Warning: WAV data chunk of %s declares %llu bytes but only %llu are present; reading those",
                     path.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(present));
                size = present;
            }
            size_t count = static_cast<size_t>(size / 2);
            std::vector<float> out(count);
            const char* p = bytes.data() + offset + 8;
            for (size_t i = 0; i < count; ++i) {
                auto lo = static_cast<uint16_t>(static_cast<unsigned char>(p[2 * i]));
                auto hi = static_cast<uint16_t>(static_cast<unsigned char>(p[2 * i + 1]));
                out[i] = static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32767.0f;
            }
            VLOGT(Audio, "Loaded WAV: %s (%zu samples, %.1fs)", path.c_str(), count,
                 static_cast<double>(count) / kSampleRate);
            return out;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        // offset is 64 bits wide, so a huge declared size ends the loop instead of wrapping round.
        offset += 8 + size + (size & 1);
    }
    return fail("no data chunk found in WAV file");
}

Result<std::vector<float>> LoadSamplesFromWAV(const std::string& path) {
    auto bytes = readFile(path);
    if (!bytes) return failWrap("failed to read WAV file", bytes.error());
    return decodeWAVSamples(*bytes, path);
}

}  // namespace vesko
