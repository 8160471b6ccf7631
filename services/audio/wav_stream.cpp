/*
 * Writes a recording to disk as it arrives, reads it back through the same descriptor, and repairs
 * files whose header no longer matches their length. The count of samples written decides where
 * the next ones go and what the header says. Appending leaves the header alone; syncing and
 * finishing bring it up to date. Until then the length in the header lags behind the data, which
 * is what the repair corrects from the file size.
 */
#include "services/audio/wav_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "core/strings.h"
#include "core/write_all.h"
#include "services/audio/audio_wav.h"

namespace vesko {

Result<std::unique_ptr<WavStreamWriter>> WavStreamWriter::create(const std::string& path) {
    // Opened for reading too, since read uses this descriptor while the recording is still being
    // written.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failWrap("failed to create WAV file", Error(strf("open %s: %s", path.c_str(), errnoText(errno).c_str())));
    }
    std::unique_ptr<WavStreamWriter> w(new WavStreamWriter(fd, path));
    if (auto r = w->writeHeader(); !r) return std::unexpected(r.error());
    return w;
}

WavStreamWriter::~WavStreamWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::unexpected<Error> WavStreamWriter::ioError(const char* op, int err) {
    // Set anew by each failure, so it tells whether the latest one was a full disk or an exhausted
    // quota; a successful append clears it.
    outOfSpace_ = err == ENOSPC || err == EDQUOT;
    return failWrap("failed to write WAV file", Error(strf("%s %s: %s", op, path_.c_str(), errnoText(err).c_str())));
}

Result<void> WavStreamWriter::writeHeader() {
    std::string h = wavHeader(samples_);
    if (!writeAllAt(fd_, h.data(), h.size(), 0)) return ioError("write", errno);
    return {};
}

// Samples beyond the format's limit are dropped and the call still succeeds. With room for 100, a
// chunk of 160 keeps its first 100, and later chunks return at once with the warning logged only
// once.
Result<void> WavStreamWriter::append(const float* samples, size_t n) {
    if (finished_) return fail("WAV file already closed: " + path_);
    uint64_t room = kMaxWAVSamples - samples_;
    if (n > room) {
        if (!full_) VLOGT(Audio, "Warning: %s is full; later audio is not kept", path_.c_str());
        full_ = true;
        n = static_cast<size_t>(room);
    }
    if (n == 0) return {};
    std::string buf(2 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The unsigned copy makes the byte split well defined for negative values: -1.0 becomes
        // -32767, which is 0x8001, stored as 01 80.
        auto v = static_cast<uint16_t>(wavSampleValue(samples[i]));
        buf[2 * i] = static_cast<char>(v & 0xFF);
        buf[2 * i + 1] = static_cast<char>(v >> 8);
    }
    // Written at the position the samples belong to, so a failed write is retried in place.
    off_t at = static_cast<off_t>(kWAVHeaderSize + 2 * samples_);
    if (!writeAllAt(fd_, buf.data(), buf.size(), at)) return ioError("write", errno);
    // Advanced only after the whole chunk is written, so samples_ never counts bytes that may be
    // missing.
    samples_ += n;
    outOfSpace_ = false;
    return {};
}

Result<void> WavStreamWriter::sync() {
    if (finished_) return fail("WAV file already closed: " + path_);
    // The header goes first so that the flush below covers it together with the samples it counts.
    if (auto r = writeHeader(); !r) return r;
    if (::fdatasync(fd_) != 0) return ioError("sync", errno);
    return {};
}

Result<void> WavStreamWriter::finish() {
    // A write that failed halfway (a full disk) may have left bytes past the last whole one.
    if (!finished_ && ::ftruncate(fd_, static_cast<off_t>(kWAVHeaderSize + 2 * samples_)) != 0) {
        VLOGT(Audio, "Warning: cannot cut %s to its samples: %s", path_.c_str(), errnoText(errno).c_str());
    }
    auto r = sync();
    // Set after sync, which refuses to work on a finished file, and set even when sync failed. The
    // descriptor stays open until destruction, so reading still works.
    finished_ = true;
    if (r) {
        VLOGT(Audio, "Saved WAV: %s (%llu samples, %.1fs)", path_.c_str(), static_cast<unsigned long long>(samples_),
             static_cast<double>(samples_) / kSampleRate);
    }
    return r;
}

Result<std::vector<float>> WavStreamWriter::readBack() const { return read(0, static_cast<size_t>(samples_)); }

Result<std::vector<float>> WavStreamWriter::read(uint64_t first, size_t n) const {
    // Clamped to what was written: a range running past the end is shortened, and one starting
    // there gives an empty result.
    uint64_t end = std::min<uint64_t>(samples_, first + n);
    std::vector<float> out(first < end ? static_cast<size_t>(end - first) : 0);
    std::string buf;
    constexpr size_t kChunk = 64 * 1024;
    for (size_t i = 0; i < out.size();) {
        buf.resize(2 * std::min(kChunk, out.size() - i));
        ssize_t got = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(kWAVHeaderSize + 2 * (first + i)));
        if (got < 0 && errno == EINTR) continue;
        // End of file before the counted samples has no errno of its own and is reported as an I/O
        // error.
        if (got <= 0) {
            int err = got < 0 ? errno : EIO;
            return failWrap("failed to read WAV file", Error(strf("read %s: %s", path_.c_str(), errnoText(err).c_str())));
        }
        // A read may stop in the middle of a sample. From 5 bytes 2 samples are taken, and the
        // fifth byte is read again next round because the offset follows i.
        size_t whole = static_cast<size_t>(got) / 2;
        for (size_t k = 0; k < whole; ++k) {
            // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended
            // into the other half. The bytes 01 80 give -32767 and so -1.0 again.
            auto lo = static_cast<uint16_t>(static_cast<unsigned char>(buf[2 * k]));
            auto hi = static_cast<uint16_t>(static_cast<unsigned char>(buf[2 * k + 1]));
            out[i + k] = static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32767.0f;
        }
        i += whole;
        if (whole == 0) break;
    }
    return out;
}

// Compares with a header for 0 samples, skipping the two fields that depend on the length. A
// shorter head is compared as far as it goes, so an empty one matches.
bool isOwnWAVHeaderStart(std::string_view head) {
    if (head.size() > kWAVHeaderSize) return false;
    const std::string ours = wavHeader(0);
    for (size_t i = 0; i < head.size(); ++i) {
        bool sizeField = (i >= 4 && i < 8) || (i >= 40 && i < 44);
        if (!sizeField && head[i] != ours[i]) return false;
    }
    return true;
}

// The file is changed only after it proved to be a regular file with a single name and a matching
// header start. A file left alone is a successful result with a reason and no sample count; an
// error means that the repair itself failed.
Result<WAVRepair> repairWAVFile(const std::string& path) {
    auto left = [](std::string why) { return WAVRepair{std::nullopt, std::move(why)}; };
    // No link is followed and no FIFO waited on: what is not our file stays as it is.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        switch (err) {
            case ELOOP: return left("a link");
            case EISDIR: return left("a folder");
            case ENXIO: return left("not a regular file");
            case EACCES:
            case EPERM:
            case EROFS: return left("cannot be opened for writing: " + errnoText(err));
            default:
                return failWrap("failed to repair WAV file",
                                Error(strf("open %s: %s", path.c_str(), errnoText(err).c_str())));
        }
    }
    auto bail = [&](const char* op) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return failWrap("failed to repair WAV file", Error(strf("%s %s: %s", op, path.c_str(), errnoText(err).c_str())));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return bail("stat");
    auto size = static_cast<uint64_t>(st.st_size);
    std::string head(std::min<uint64_t>(size, kWAVHeaderSize), '\0');
    const char* notOurs = !S_ISREG(st.st_mode)  ? "not a regular file"
                          : st.st_nlink != 1    ? "a file with other names"
                                                : nullptr;
    if (!notOurs) {
        ssize_t got;
        while ((got = ::pread(fd, head.data(), head.size(), 0)) < 0 && errno == EINTR) {
        }
        if (got < 0) return bail("read");
        // The file may have given fewer bytes than its size promised; only those actually read are
        // compared.
        head.resize(static_cast<size_t>(got));
        if (!isOwnWAVHeaderStart(head)) notOurs = "another format";
    }
    if (notOurs) {
        ::close(fd);
        return left(notOurs);
    }
    // A header cut short holds no audio: the file starts again with a whole one.
    uint64_t dataBytes = size < kWAVHeaderSize ? 0 : size - kWAVHeaderSize;
    // A trailing half sample is dropped: 1045 bytes hold 1001 of data, so n is 500 and the file is
    // cut to 1044.
    uint64_t n = std::min(dataBytes / 2, kMaxWAVSamples);
    uint64_t keep = kWAVHeaderSize + 2 * n;
    // For a file shorter than its header this lengthens it to 44 bytes, which the header write
    // below then fills.
    if (keep != size && ::ftruncate(fd, static_cast<off_t>(keep)) != 0) return bail("truncate");
    std::string h = wavHeader(n);
    if (!writeAllAt(fd, h.data(), h.size(), 0)) return bail("write");
    if (::fsync(fd) != 0) return bail("sync");
    // Not sent through bail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        return failWrap("failed to repair WAV file", Error(strf("close %s: %s", path.c_str(), errnoText(errno).c_str())));
    }
    return WAVRepair{n, ""};
}

}  // namespace vesko
