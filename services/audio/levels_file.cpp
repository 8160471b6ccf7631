/*
 * Stores the microphone and system levels of a recording as a fixed header followed by four-byte
 * frames, and reads them back. The writer keeps a count of whole frames written and derives each
 * write's file offset from it, so the descriptor's own position plays no part. Reading accepts
 * only the exact header that the writer produces.
 */
#include "services/audio/levels_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/fsutil.h"
#include "core/strings.h"
#include "core/write_all.h"

namespace vesko {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kFrameSize = 4;
constexpr unsigned char kHeader[kHeaderSize] = {'V', 'L', 'V', 'L', 1, 2, 100, 0};

// The negated test also catches NaN, which therefore becomes 0 and never reaches lround. Levels
// above 1 are capped so the result fits 16 bits: 0.5 gives 32767.5, rounded to 32768 and stored as
// the bytes 00 80.
uint16_t encodeLevel(float v) {
    if (!(v > 0)) return 0;
    return static_cast<uint16_t>(std::lround(std::min(v, 1.0f) * 65535.0f));
}

float decodeLevel(const unsigned char* p) { return static_cast<float>(p[0] | p[1] << 8) / 65535.0f; }

}  // namespace

std::string levelsPathBeside(const std::string& wavPath) { return joinPath(dirName(wavPath), kLevelsFile); }

Result<std::unique_ptr<LevelsFileWriter>> LevelsFileWriter::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(strf("open %s: %s", path.c_str(), errnoText(errno).c_str()));
    std::unique_ptr<LevelsFileWriter> w(new LevelsFileWriter(fd, path));
    // The writer already owns fd, so returning here closes it through the destructor.
    if (!writeAllAt(fd, kHeader, kHeaderSize, 0)) return fail(strf("write %s: %s", path.c_str(), errnoText(errno).c_str()));
    return w;
}

LevelsFileWriter::~LevelsFileWriter() { ::close(fd_); }

Result<void> LevelsFileWriter::append(const std::vector<SourceLevel>& frames) {
    if (frames.empty()) return {};
    std::vector<unsigned char> bytes;
    bytes.reserve(frames.size() * kFrameSize);
    for (const auto& f : frames) {
        for (uint16_t v : {encodeLevel(f.mic), encodeLevel(f.sys)}) {
            bytes.push_back(static_cast<unsigned char>(v & 0xff));
            bytes.push_back(static_cast<unsigned char>(v >> 8));
        }
    }
    // At the frames' own place, so a write that failed halfway is redone whole.
    auto at = static_cast<off_t>(kHeaderSize + written_ * kFrameSize);
    if (!writeAllAt(fd_, bytes.data(), bytes.size(), at)) {
        return fail(strf("write %s: %s", path_.c_str(), errnoText(errno).c_str()));
    }
    // Counted only after the whole batch is written: after a failure the caller can pass the same
    // frames again and they land on the same bytes. With 3 frames written, the next batch starts
    // at 8 + 3 * 4 = 20.
    written_ += frames.size();
    return {};
}

Result<void> LevelsFileWriter::sync() {
    if (::fdatasync(fd_) != 0) return fail(strf("sync %s: %s", path_.c_str(), errnoText(errno).c_str()));
    return {};
}

Result<std::vector<SourceLevel>> readLevelsFile(const std::string& path, bool* noEntry) {
    auto bytes = readFile(path, noEntry);
    if (!bytes) return std::unexpected(bytes.error());
    // The size is checked first so that memcmp never reads past a short file.
    if (bytes->size() < kHeaderSize || std::memcmp(bytes->data(), kHeader, kHeaderSize) != 0) {
        return fail("not a levels file: " + path);
    }
    std::vector<SourceLevel> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
    // Only whole frames are taken: a 14-byte file yields the frame at bytes 8 to 11, and its last
    // 2 bytes are ignored.
    for (size_t at = kHeaderSize; at + kFrameSize <= bytes->size(); at += kFrameSize) {
        out.push_back({decodeLevel(p + at), decodeLevel(p + at + 2)});
    }
    return out;
}

}  // namespace vesko
