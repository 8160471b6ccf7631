// AudioService's part in telling the sources apart: each source's level per 100 ms,
// kept for the live recording and appended to the session's levels.bin.
#include <algorithm>

#include "core/log.h"
#include "services/audio/audio.h"

namespace vesko {

void AudioService::collectLevelsLocked(bool end) {
    std::vector<SourceLevel> fresh;
    mixer_.takeLevels(fresh, end);
    if (!fresh.empty()) levels_.append(fresh);
}

void AudioService::writeLevelsLocked() {
    std::vector<SourceLevel> fresh;
    {
        std::lock_guard s(samplesMu_);
        if (!hasSystem_ || levelsPath_.empty() || levelsFailed_) return;
        const auto& all = levels_.frames();
        fresh.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(levelsWritten_, all.size())), all.end());
    }
    Result<void> r;
    if (!levelsFile_) {
        auto made = LevelsFileWriter::create(levelsPath_);
        if (made) levelsFile_ = std::move(*made);
        else r = std::unexpected(made.error());
    }
    if (r && levelsFile_) r = levelsFile_->append(fresh);
    if (!r) {
        // The recording goes on without: its segments still get sources from memory.
        VLOGT(Audio, "Warning: source levels not written: %s", r.error().message.c_str());
        levelsFailed_ = true;
        return;
    }
    levelsWritten_ += fresh.size();
}

std::string AudioService::segmentSource(double start, double end) {
    std::lock_guard lock(samplesMu_);
    if (!hasSystem_) return "";
    return levels_.sourceOf(start, end);
}

std::vector<SourceLevel> AudioService::sourceLevels() {
    std::lock_guard lock(samplesMu_);
    return levels_.frames();
}

}  // namespace vesko
