/*
 * Cuts a time range out of a recording and returns it as a complete WAV. The checks run on the
 * open descriptor, the range is clamped in samples to the length fstat gives, and the samples are
 * read in behind a newly built header.
 */
#include "services/audio/audio_slice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/strings.h"
#include "services/audio/audio_wav.h"
#include "services/audio/wav_stream.h"

namespace vesko {

namespace {

constexpr int64_t kHeader = 44, kRate = 16000, kBytesPerSample = 2;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

Result<WAVSlice> readWAVSlice(const std::string& path, double from, double seconds) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the regular-file check
    // below gets to refuse it.
    Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return fail(strf("no audio: %s", errnoText(errno).c_str()));
    if (!S_ISREG(st.st_mode)) return fail("no audio: not a regular file");
    std::string head(kHeader, '\0');
    if (pread(f.fd, head.data(), head.size(), 0) != kHeader || !isOwnWAVHeaderStart(head)) {
        return fail("no audio: not a recording of this program");
    }
    const int64_t total = (st.st_size - kHeader) / kBytesPerSample;
    const auto at = [&](double s) { return std::clamp<int64_t>(std::llround(s * kRate), 0, total); };
    const int64_t first = at(std::isfinite(from) ? from : 0);
    const int64_t count = at(std::isfinite(seconds) ? std::min(seconds, kMostSliceSeconds) : 0);
    // In a 10 s file, from 8 and seconds 5 give 128000 and 80000, cut here to 32000 samples; a
    // start past the end leaves 0.
    const int64_t n = std::min(count, total - first);
    WAVSlice out;
    out.totalSeconds = static_cast<double>(total) / kRate;
    out.wav = wavHeader(static_cast<uint64_t>(n));
    out.wav.resize(kHeader + n * kBytesPerSample);
    ssize_t got = pread(f.fd, out.wav.data() + kHeader, n * kBytesPerSample, kHeader + first * kBytesPerSample);
    if (got != n * kBytesPerSample) return fail("no audio: the file could not be read");
    return out;
}

}  // namespace vesko
