#pragma once
// audio.wav written while it is recorded: the samples go to the file as they come, so a
// crash loses only what was not yet written; the header's sizes are brought up to date
// on each sync and fixed at the end. A file left behind by a crash is made whole again
// from its length with repairWAVFile.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vesko {

class WavStreamWriter {
public:
    // Creates (or empties) path and writes a header for no samples.
    static Result<std::unique_ptr<WavStreamWriter>> create(const std::string& path);
    ~WavStreamWriter();
    WavStreamWriter(const WavStreamWriter&) = delete;
    WavStreamWriter& operator=(const WavStreamWriter&) = delete;

    // Writes the samples at the end of the file. Samples beyond what a WAV file can hold
    // are dropped (logged once).
    Result<void> append(const float* samples, size_t n);
    // Brings the header's sizes up to date and asks the disk to keep what was written.
    Result<void> sync();
    // sync; further writes fail. The file stays open for readBack until the writer goes,
    // so the recording stays readable even after its file was removed.
    Result<void> finish();
    // The samples written so far, read back from the file.
    Result<std::vector<float>> readBack() const;
    // Up to n of them from sample first on; fewer at the end.
    Result<std::vector<float>> read(uint64_t first, size_t n) const;

    uint64_t samples() const { return samples_; }
    const std::string& path() const { return path_; }
    // The last write or sync failed for want of space (a full disk or quota).
    bool outOfSpace() const { return outOfSpace_; }

private:
    WavStreamWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Result<void> writeHeader();
    std::unexpected<Error> ioError(const char* op, int err);

    int fd_ = -1;
    std::string path_;
    uint64_t samples_ = 0;
    bool full_ = false;
    bool finished_ = false;
    bool outOfSpace_ = false;
};

// What repairWAVFile did: the samples the repaired file holds, or, when it was left as
// it is, why (a short phrase for the log).
struct WAVRepair {
    std::optional<uint64_t> samples;
    std::string leftBecause;
};

// Makes a WAV file cut short by a crash whole: a missing or partial header is written
// again, a half-written last sample dropped, and the header's sizes set from the file's
// length. Touches nothing when path is not a file this program wrote and may change: a
// symbolic link, anything but a regular file with one name, a file that starts
// otherwise than our header does, or one it may not open for writing (read-only, of
// another owner, on a read-only disk). Fails on a missing file or a failed repair.
Result<WAVRepair> repairWAVFile(const std::string& path);

// Whether head, the first bytes of a file (up to a header's length), is our header or
// the start of one, whatever sizes it holds.
bool isOwnWAVHeaderStart(std::string_view head);

}  // namespace vesko
