/*
 * Sorts out which record streams count, by owner, source and process id, and names their program;
 * an empty process id rules nothing out.
 */
#include "services/meetings/meeting_watch.h"

namespace vesko::meetings {

std::optional<std::string> countingProgram(const capture::RecordStreamInfo& s, const std::string& ownPid) {
    if (!s.ofClient || s.fromMonitor) return std::nullopt;
    if (!s.processId.empty() && s.processId == ownPid) return std::nullopt;
    std::string name = s.app.empty() ? s.binary : s.app;
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace vesko::meetings
