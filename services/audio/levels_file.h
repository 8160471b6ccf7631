#pragma once
// A recording's source levels beside its audio.wav, appended while it records, so a crash
// loses only the last few tenths of a second. Written only for recordings with system
// audio; a session without the file has no sources.
//
// Format: the 8 bytes "VLVL", version 1, 2 sources, the frame length in ms (16-bit little
// endian, 100); then per frame the microphone's and the system audio's RMS as 16-bit
// little-endian values (RMS x 65535). A frame cut short by a crash is left out on reading.
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/audio/source_levels.h"

namespace vesko {

inline constexpr const char* kLevelsFile = "levels.bin";

// The levels file of the recording whose audio is at wavPath (the same folder).
std::string levelsPathBeside(const std::string& wavPath);

class LevelsFileWriter {
public:
    // Creates (or empties) path with its header.
    static Result<std::unique_ptr<LevelsFileWriter>> create(const std::string& path);
    ~LevelsFileWriter();
    LevelsFileWriter(const LevelsFileWriter&) = delete;
    LevelsFileWriter& operator=(const LevelsFileWriter&) = delete;

    Result<void> append(const std::vector<SourceLevel>& frames);
    // Asks the disk to keep what was written.
    Result<void> sync();

private:
    LevelsFileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    size_t written_ = 0;  // frames
};

// The frames of a levels file. A missing file fails with noEntry set.
Result<std::vector<SourceLevel>> readLevelsFile(const std::string& path, bool* noEntry = nullptr);

}  // namespace vesko
